// Reads a call argument for argument capture.
#include "php.h"

#include "argument_capture.h"
#include "zend/zval.h"
#include "zend/zval_value.h"

namespace callvane::argument_capture {

// Only the kind of an array matters to the rendering: no deep copy.
ZvalValue read_argument(const void* zv) {
    const auto* z = static_cast<const zval*>(zv);
    if (Z_TYPE_P(z) == IS_ARRAY) return ZvalValue::array();
    return ZvalExt::to_value(z);
}

}  // namespace callvane::argument_capture
