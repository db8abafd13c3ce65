// UTF-8 helpers: validation, and the lossy conversion that replaces every
// maximal invalid subsequence with U+FFFD.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane::utf8 {

bool is_valid(std::string_view s) noexcept;

// Text under the lossy rule (for texts that enter through the entry points).
String lossy(std::string_view s);

// Text under the strict rule (for engine strings): the bytes when valid, else empty.
inline String strict(std::string_view s) { return is_valid(s) ? to_string(s) : String(); }

}  // namespace callvane::utf8
