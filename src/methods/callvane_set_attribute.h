// ATTRIBUTES: the thread's trace attributes (callvane_set_attribute).
#pragma once

#include <string_view>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane::methods {

using AttributeMap = HashMap<String, String, SeededStrHash, StrEq>;

// Stores value under key (replacing an earlier value of the key) once the
// thread has opened a span since the last reset; dropped before that. Both
// texts are already valid UTF-8.
void set_attribute(std::string_view key, std::string_view value);
// The thread's attributes (made empty, with a fresh seed, on first use).
const AttributeMap& attributes();
// Reset: all attributes dropped.
void clear_attributes();

}  // namespace callvane::methods
