#include "calldetail/dsn_cut.h"

#include <utility>

namespace callvane::dsn {

namespace {

// The bytes of the DSN that the cut leaves out (1 = removed).
using Mask = Vector<unsigned char>;

void drop(Mask& mask, size_t from, size_t to) {
    for (size_t i = from; i < to && i < mask.size(); ++i) mask[i] = 1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// A key whose value is a password: one ending in "password" or "pwd", any
// letter case ("PWD", "sslpassword", "priv_key_file_pwd").
bool password_key(std::string_view key) {
    for (std::string_view word : {std::string_view("password"), std::string_view("pwd")}) {
        if (key.size() >= word.size() && equal_ci(key.substr(key.size() - word.size()), word)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Pairs as any driver may read them.

// Where a pair's key may start: the start of the pairs, or after a pair
// separator (";", white space, and "?" or "&" of a URI query).
bool at_key_start(std::string_view t, size_t i, size_t first) {
    if (i == first) return true;
    const char c = t[i - 1];
    return c == ';' || c == '&' || c == '?' || is_space(c);
}

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool identifier(std::string_view key) {
    for (char c : key) {
        if (!is_key_char(c)) return false;
    }
    return true;
}

// When a password key (letters, digits, "_", "-", "." ending in a password
// word) followed by "=" (blanks allowed between) starts at i: the position
// after "=", else 0.
size_t password_key_end(std::string_view t, size_t i) {
    size_t j = i;
    while (j < t.size() && is_key_char(t[j])) ++j;
    if (!password_key(t.substr(i, j - i))) return 0;
    while (j < t.size() && is_space(t[j])) ++j;
    return j < t.size() && t[j] == '=' ? j + 1 : 0;
}

// The end of the value that starts at `v`. Every syntax a driver may read is
// covered, erring towards a longer value: a value in braces ("}}" inside
// stands for "}") or in single quotes (backslash escapes), then up to the
// pair's end; a quoted libpq pair ends with its closing quote, as libpq
// reads it. A pair of a URI query ends at "&" (and, but for libpq, at a ";"
// that is not part of ";;"); a libpq pair ends at white space or ";" (PDO's
// pgsql driver turns ";" into blanks), a backslash escaping the next byte;
// any other pair at a ";" that is not part of ";;" (PDO's escape of ";").
// An unclosed brace or quote runs to the end.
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
            if (close == '\'' && libpq && !query) return i;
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

// Every driver's pairs and URI user information, from `first` (after the
// "driver:" prefix) on; bytes already cut start nothing.
void cut_any_driver(std::string_view t, size_t first, bool libpq, Mask& mask) {
    size_t i = first;
    while (i < t.size()) {
        if (mask[i]) {  // inside a password libpq reads: neither key nor URI
            ++i;
            continue;
        }
        if (at_key_start(t, i, first)) {
            if (const size_t v = password_key_end(t, i)) {
                const bool query = i > first && (t[i - 1] == '?' || t[i - 1] == '&');
                const size_t end = value_end(t, v, libpq, query);
                drop(mask, v, end);
                i = end;
                continue;
            }
        }
        if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            const auto [from, to] = uri_password(t, i);
            if (to > from) {
                drop(mask, from - 1, to);  // ":" and the password
                i = to;
                continue;
            }
            i += 2;
            continue;
        }
        ++i;
    }
}

// ---------------------------------------------------------------------------
// libpq's reading of what PDO's pgsql driver hands it: the DSN after
// "pgsql:" with every ";" turned into a blank.

// libpq's isspace in the C locale, and ";" for the blank it becomes.
bool pq_blank(char c) { return is_space(c) || c == ';'; }

// Pairs "key=value" split at blanks; blanks are allowed around "=". A value
// in single quotes ends after its closing quote, where the next key may
// start at once; an unquoted one ends at a blank. Inside both a backslash
// takes the next byte as it is. libpq refuses a key without "=" and an
// unclosed quote; here the key is passed over and the quote runs to the end.
// A password key is one of letters, digits, "_", "-" and "." (libpq refuses
// any other; a "//h?password" is left to the URI query reading).
// With `empty_before_blank`, the value of a key other than a password key
// that blanks follow right after "=" is taken as empty (as someone who wrote
// "user=;password=x" may have meant it), where libpq reads the next word as
// the value.
void cut_pq_pairs(std::string_view t, size_t from, bool empty_before_blank, Mask& mask) {
    const size_t n = t.size();
    size_t i = from;
    while (i < n) {
        if (pq_blank(t[i])) {
            ++i;
            continue;
        }
        const size_t key = i;
        while (i < n && t[i] != '=' && !pq_blank(t[i])) ++i;
        const size_t key_end = i;
        while (i < n && pq_blank(t[i])) ++i;
        if (i >= n || t[i] != '=') continue;
        const size_t v = ++i;
        const std::string_view name = t.substr(key, key_end - key);
        const bool password = identifier(name) && password_key(name);
        if (empty_before_blank && !password && i < n && pq_blank(t[i])) continue;
        while (i < n && pq_blank(t[i])) ++i;
        if (i < n && t[i] == '\'') {
            for (++i; i < n && t[i] != '\''; ++i) {
                if (t[i] == '\\') ++i;
            }
            ++i;  // past the closing quote
        } else {
            while (i < n && !pq_blank(t[i])) i += t[i] == '\\' ? 2 : 1;
        }
        if (i > n) i = n;
        if (password) drop(mask, v, i);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A URI query key as libpq compares it: "%XX" decoded (a "%" without two
// hex digits, which libpq refuses, stays as it is).
bool password_query_key(std::string_view raw) {
    if (raw.find('%') == std::string_view::npos) return password_key(raw);
    String key;
    key.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            key.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
            i += 2;
        } else {
            key.push_back(raw[i]);
        }
    }
    return password_key(key);
}

// Query parameters from `from` on: split at "&", key and value at the first
// "=".
void cut_pq_query(std::string_view t, size_t from, Mask& mask) {
    size_t i = from;
    while (i <= t.size()) {
        size_t end = t.find('&', i);
        if (end == std::string_view::npos) end = t.size();
        const size_t eq = t.find('=', i);
        if (eq < end && password_query_key(t.substr(i, eq - i))) drop(mask, eq + 1, end);
        i = end + 1;
    }
}

bool host_end(char c) { return c == ':' || c == '/' || c == '?' || c == ','; }

// "postgresql://[user[:password]@][host][:port][,...][/dbname][?params]",
// the scheme's text ending at `from`. The user information runs up to the
// first "@" when no "/" comes before it; a host in brackets may hold any
// byte but "]". When libpq would refuse the host list, the query is taken
// to start at the first "?" after the user information.
void cut_pq_uri(std::string_view t, size_t from, Mask& mask) {
    const size_t n = t.size();
    size_t p = from;
    const size_t user_end = t.find_first_of("@/", from);
    if (user_end != std::string_view::npos && t[user_end] == '@') {
        const size_t colon = t.find(':', from);
        if (colon < user_end) drop(mask, colon, user_end);  // ":" and the password
        p = user_end + 1;
    }
    const size_t hosts = p;
    bool refused = false;
    for (;;) {
        if (p < n && t[p] == '[') {
            const size_t close = t.find(']', p + 1);
            if (close == std::string_view::npos || close == p + 1) {
                refused = true;
                break;
            }
            p = close + 1;
            if (p < n && !host_end(t[p])) {
                refused = true;
                break;
            }
        } else {
            while (p < n && !host_end(t[p])) ++p;
        }
        if (p < n && t[p] == ':') {
            ++p;
            while (p < n && t[p] != '/' && t[p] != '?' && t[p] != ',') ++p;
        }
        if (p < n && t[p] == ',') {
            ++p;
            continue;
        }
        break;
    }
    size_t query;
    if (refused) {
        query = t.find('?', hosts);
    } else if (p < n && t[p] == '/') {
        query = t.find('?', p);  // after the database name
    } else {
        query = p < n && t[p] == '?' ? p : std::string_view::npos;
    }
    if (query != std::string_view::npos) cut_pq_query(t, query + 1, mask);
}

void cut_pq(std::string_view t, size_t from, Mask& mask) {
    for (std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
        if (t.substr(from).starts_with(scheme)) {
            cut_pq_uri(t, from + scheme.size(), mask);
            return;
        }
    }
    cut_pq_pairs(t, from, false, mask);
    cut_pq_pairs(t, from, true, mask);
}

}  // namespace

String without_password(std::string_view dsn) {
    // "driver:" first, when the text has one.
    size_t first = 0;
    const size_t first_colon = dsn.find(':');
    const size_t first_eq = dsn.find('=');
    if (first_colon != std::string_view::npos && (first_eq == std::string_view::npos || first_colon < first_eq)) {
        first = first_colon + 1;
    }
    const bool libpq = equal_ci(dsn.substr(0, first), "pgsql:");
    Mask mask(dsn.size(), 0);
    if (libpq) cut_pq(dsn, first, mask);
    cut_any_driver(dsn, first, libpq, mask);
    String out;
    out.reserve(dsn.size());
    for (size_t i = 0; i < dsn.size(); ++i) {
        if (!mask[i]) out.push_back(dsn[i]);
    }
    return out;
}

}  // namespace callvane::dsn
