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
//  1. the text ends before its first "?";
//  2. a URL (one starting with "scheme://" or "//") ends before its first
//     "#";
//  3. user information is dropped from every authority in the text: the
//     one after each "scheme://" (nested stream URLs such as
//     "compress.zlib://http://u:p@h/x" included) and the one after a leading
//     "//". An authority ends at the first "/", "?" or "#"; its user
//     information runs up to its last "@";
//  4. a text longer than 200 bytes becomes "..." and its last 197 bytes,
//     moved forward to the next character start when that falls inside a
//     UTF-8 sequence.
// In a plain file path "@" and "#" are ordinary characters.
String cut(std::string_view text);

// The same for the URL that an HTTP client is given, read as libcurl reads
// it, so that no user information libcurl would send is kept: after a
// scheme of letters, digits, "+", "-" and "." (a digit first too) and ":/",
// the authority begins after all the "/" that follow ("http:/u:p@h",
// "http:///u:p@h", "1http://u:p@h"; in "http:/\u:p@h" the "\" belongs to
// the authority); a text without such a start ("user:pw@host:port/path",
// "http:\\u:p@h") starts with its authority.
String cut_url(std::string_view text);

}  // namespace callvane::location
