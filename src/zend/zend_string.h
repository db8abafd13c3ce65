// Reading engine strings as texts (declared without engine headers).
#pragma once

#include "common/alloc.h"

namespace callvane::zend {

// The string's bytes when they are valid UTF-8, else (or for null) the empty text.
String get_string_owned(const void* zstr);

// The same, through the per-thread cache keyed by the string's address.
String get_string_interned(const void* zstr);

}  // namespace callvane::zend
