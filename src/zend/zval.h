// Conversion of engine values into ZvalValue.
#pragma once

#include "zend/zval_value.h"

namespace callvane::ZvalExt {

// `zv` is a zval*; never null.
ZvalValue to_value(const void* zv);

}  // namespace callvane::ZvalExt
