#include "calldetail/location_cut.h"

namespace callvane::location {

namespace {
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) noexcept {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// True when the "://" at `sep` follows a scheme: the longest run of scheme
// characters before it is not empty and starts with a letter.
bool scheme_before(std::string_view t, size_t sep) noexcept {
    size_t i = sep;
    while (i > 0 && is_scheme_char(t[i - 1])) --i;
    return i < sep && is_alpha(t[i]);
}

bool is_file_scheme(std::string_view s) noexcept {
    if (s.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        if ((s[i] | 0x20) != "file"[i]) return false;
    }
    return true;
}

// Where libcurl finds the authority of a text that starts with a scheme and
// ":/": after every "/" that follows the ":" (libcurl takes one to three,
// refuses more; more are skipped here too). npos for any other text, and
// for a file URL, whose authority libcurl reads no user information from.
size_t authority_after_scheme(std::string_view t) noexcept {
    size_t i = 0;
    while (i < t.size() && is_scheme_char(t[i])) ++i;
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '/') return std::string_view::npos;
    if (is_file_scheme(t.substr(0, i))) return std::string_view::npos;
    i += 1;
    while (i < t.size() && t[i] == '/') ++i;
    return i;
}

String cut_impl(std::string_view t, bool schemeless_url) {
    const size_t q = t.find('?');
    if (q != std::string_view::npos) t = t.substr(0, q);
    const bool leading_scheme = has_scheme(t);
    const bool protocol_relative = t.starts_with("//");
    if (leading_scheme || protocol_relative || schemeless_url) {
        const size_t hash = t.find('#');
        if (hash != std::string_view::npos) t = t.substr(0, hash);
    }

    // Copy t into `kept`, leaving out the user information of every
    // authority; `copied` is where the next uncopied byte of t starts.
    String kept;
    size_t copied = 0;
    auto drop_user_info = [&](size_t authority) {
        size_t end = t.find_first_of("/?#", authority);
        if (end == std::string_view::npos) end = t.size();
        const size_t at = t.substr(authority, end - authority).rfind('@');
        if (at != std::string_view::npos) {
            if (kept.empty()) kept.reserve(t.size());
            kept.append(t.substr(copied, authority - copied));
            copied = authority + at + 1;
        }
    };
    if (protocol_relative) {
        drop_user_info(2);
    } else if (schemeless_url) {
        // The authority libcurl reads (location_cut.h): for a text without
        // a scheme and ":/", its start.
        const size_t after = authority_after_scheme(t);
        drop_user_info(after != std::string_view::npos ? after : 0);
    }
    // A "://" may sit inside the authority before it ("compress.zlib://
    // http://..."), so the search goes on right after each "://", but never
    // inside user information already left out.
    size_t pos = copied;
    for (size_t sep = t.find("://", pos); sep != std::string_view::npos; sep = t.find("://", pos)) {
        if (scheme_before(t, sep)) drop_user_info(sep + 3);
        pos = sep + 3 > copied ? sep + 3 : copied;
    }
    if (copied != 0) {
        kept.append(t.substr(copied));
        t = kept;
    }

    if (t.size() <= MAX_LOCATION_BYTES) return String(t);
    size_t start = t.size() - (MAX_LOCATION_BYTES - 3);
    while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) ++start;
    String out;
    out.reserve(3 + (t.size() - start));
    out.append("...");
    out.append(t.substr(start));
    return out;
}
}  // namespace

bool has_scheme(std::string_view t) noexcept {
    if (t.empty() || !is_alpha(t[0])) return false;
    size_t i = 1;
    while (i < t.size() && is_scheme_char(t[i])) ++i;
    return t.substr(i, 3) == "://";
}

String cut(std::string_view t) { return cut_impl(t, false); }

String cut_url(std::string_view t) { return cut_impl(t, true); }

}  // namespace callvane::location
