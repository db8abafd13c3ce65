#include "dsn_cut.h"

#include <utility>

namespace callvane::dsn {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// Where a pair's key may start: the start of the pairs, or after a pair
// separator (";", white space, and "?" or "&" of a URI query).
bool at_key_start(std::string_view t, size_t i, size_t first) {
    if (i == first) return true;
    const char c = t[i - 1];
    return c == ';' || c == '&' || c == '?' || is_space(c);
}

// When a password key ("password" or "pwd", any letter case) followed by
// "=" (blanks allowed between) starts at i: the position after "=", else 0.
size_t password_key_end(std::string_view t, size_t i) {
    for (std::string_view key : {std::string_view("password"), std::string_view("pwd")}) {
        if (!equal_ci(t.substr(i, key.size()), key)) continue;
        size_t j = i + key.size();
        while (j < t.size() && is_space(t[j])) ++j;
        if (j < t.size() && t[j] == '=') return j + 1;
    }
    return 0;
}

// The end of the value that starts at `v`. Every syntax a driver may read is
// covered, erring towards a longer value: a value in braces ("}}" inside
// stands for "}") or in single quotes (backslash escapes), then up to the
// pair's end. A pair of a URI query ends at "&" (and, but for libpq, at a
// ";" that is not part of ";;"); a libpq pair ends at white space or ";"
// (PDO's pgsql driver turns ";" into blanks), a backslash escaping the next
// byte; any other pair at a ";" that is not part of ";;" (PDO's escape of
// ";"). An unclosed brace or quote runs to the end.
size_t value_end(std::string_view t, size_t v, bool libpq, bool query) {
    const size_t n = t.size();
    size_t i = v;
    while (i < n && is_space(t[i])) ++i;
    if (i < n && (t[i] == '{' || t[i] == '\'')) {
        const char close = t[i] == '{' ? '}' : '\'';
        for (++i;; ++i) {
            if (i >= n) return n;
            if (close == '\'' && t[i] == '\\') {
                ++i;
                continue;
            }
            if (t[i] != close) continue;
            if (close == '}' && i + 1 < n && t[i + 1] == '}') {
                ++i;
                continue;
            }
            ++i;
            break;
        }
    }
    while (i < n) {
        const char c = t[i];
        if (libpq && !query) {
            if (c == ';' || is_space(c)) return i;
            i += c == '\\' ? 2 : 1;
            continue;
        }
        if (query && c == '&') return i;
        if (!libpq && c == ';') {
            if (i + 1 < n && t[i + 1] == ';') {
                i += 2;
                continue;
            }
            return i;
        }
        ++i;
    }
    return n;
}

// For the "//" at i: the range [from, to) of the password in the
// authority's user information ("//user:password@host"), or an empty range.
// The password may hold "?", "#", ";", "/" and "@": the user information
// ends at the last "@" before the first "?" or "=" after its first "@". A
// "//" whose first "@" comes after a path with parameters ("//h:1/db?x=a@b")
// has none.
std::pair<size_t, size_t> uri_password(std::string_view t, size_t i) {
    const size_t start = i + 2;
    const size_t first_at = t.find('@', start);
    if (first_at == std::string_view::npos) return {0, 0};
    const std::string_view before = t.substr(start, first_at - start);
    const size_t colon = before.find(':');
    if (colon == std::string_view::npos) return {0, 0};
    const size_t params = before.find_first_of("/?;");
    if (params != std::string_view::npos && before.find('=', params) != std::string_view::npos) return {0, 0};
    size_t bound = t.find_first_of("?=", first_at);
    if (bound == std::string_view::npos) bound = t.size();
    const size_t last_at = t.rfind('@', bound - 1);
    return {start + colon + 1, last_at};
}

}  // namespace

String without_password(std::string_view dsn) {
    String out;
    out.reserve(dsn.size());
    // "driver:" first, when the text has one.
    size_t first = 0;
    const size_t first_colon = dsn.find(':');
    const size_t first_eq = dsn.find('=');
    if (first_colon != std::string_view::npos && (first_eq == std::string_view::npos || first_colon < first_eq)) {
        first = first_colon + 1;
    }
    const bool libpq = equal_ci(dsn.substr(0, first), "pgsql:");
    out.append(dsn.substr(0, first));
    size_t i = first;
    while (i < dsn.size()) {
        if (at_key_start(dsn, i, first)) {
            if (const size_t v = password_key_end(dsn, i)) {
                const bool query = i > first && (dsn[i - 1] == '?' || dsn[i - 1] == '&');
                out.append(dsn.substr(i, v - i));
                i = value_end(dsn, v, libpq, query);
                continue;
            }
        }
        if (dsn[i] == '/' && i + 1 < dsn.size() && dsn[i + 1] == '/') {
            const auto [from, to] = uri_password(dsn, i);
            if (to > from) {
                out.append(dsn.substr(i, from - 1 - i));  // "//" and the user name
                i = to;
                continue;
            }
            out.append("//");
            i += 2;
            continue;
        }
        out.push_back(dsn[i]);
        ++i;
    }
    return out;
}

}  // namespace callvane::dsn
