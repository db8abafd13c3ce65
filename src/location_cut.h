// The cut applied to every file path and URL that call detail records: no
// credentials, no query string, no fragment, at most 200 bytes.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane::location {

inline constexpr size_t MAX_LOCATION_BYTES = 200;

// True when the text starts with "scheme://".
bool has_scheme(std::string_view text) noexcept;

// The recorded form of a path or URL:
//  1. a URL ("scheme://...") loses its user information: everything after
//     "://" up to the last "@" before the first "/" (a password holding "?"
//     or "#" is dropped whole, too), and its fragment from the first "#";
//  2. the text ends before its first "?";
//  3. a text longer than 200 bytes becomes "..." and its last 197 bytes,
//     moved forward to the next character start when that falls inside a
//     UTF-8 sequence.
String cut(std::string_view text);

}  // namespace callvane::location
