/*
 * Reduces a path or URL to its recordable form by narrowing one view step by step. The scheme test
 * gates the URL-only steps, so a plain path is not searched for "@" or "#". Credentials go first,
 * because a "?" or "#" inside a password would otherwise end the text early.
 */
#include "location_cut.h"

namespace callvane::location {

namespace {
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) noexcept {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

bool has_scheme(std::string_view t) noexcept {
    if (t.empty() || !is_alpha(t[0])) return false;
    size_t i = 1;
    while (i < t.size() && is_scheme_char(t[i])) ++i;
    return t.substr(i, 3) == "://";
}

String cut(std::string_view t) {
    String joined;  // only used when user information is dropped
    if (has_scheme(t)) {
        const size_t authority = t.find("://") + 3;
        size_t authority_end = t.find('/', authority);
        if (authority_end == std::string_view::npos) authority_end = t.size();
        const size_t at = t.substr(authority, authority_end - authority).rfind('@');
        if (at != std::string_view::npos) {
            joined.reserve(t.size());
            joined.append(t.substr(0, authority));
            joined.append(t.substr(authority + at + 1));
            // The view now points into joined, which is why that string is declared at function
            // scope.
            t = joined;
        }
        const size_t hash = t.find('#');
        if (hash != std::string_view::npos) t = t.substr(0, hash);
    }
    const size_t q = t.find('?');
    if (q != std::string_view::npos) t = t.substr(0, q);
    if (t.size() <= MAX_LOCATION_BYTES) return String(t);

    // For 250 bytes start is 53; each continuation byte (10xxxxxx) skipped makes the result
    // shorter than 200.
    size_t start = t.size() - (MAX_LOCATION_BYTES - 3);
    while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) ++start;
    String out;
    out.reserve(3 + (t.size() - start));
    out.append("...");
    out.append(t.substr(start));
    return out;
}

}  // namespace callvane::location
