#include "structs/message_cut.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace callvane::message_cut {

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) noexcept { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
bool is_slash(char c) noexcept { return c == '/' || c == '\\'; }
// Whitespace and control bytes.
bool is_blank(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}
bool is_one_of(char c, const char* set) noexcept { return c != '\0' && std::strchr(set, c) != nullptr; }

// Where an authority ends for certain (curl takes "\" as "/").
bool ends_authority(char c) noexcept { return is_slash(c) || c == '?' || c == '#'; }
// Where a message may go on after an authority: a blank, a quote or bracket
// that a message puts around a URL, the ")" of PHP's "fopen(URL): ...".
bool may_end_authority(char c) noexcept { return is_blank(c) || is_one_of(c, "\"'`<>)"); }
// What may follow the last character of a URL in a message.
bool is_closer(char c) noexcept { return is_one_of(c, ")]}'\">,;:.!"); }

// Whether the text after the authority's last "@" is a host: it is, unless
// it holds a ":" (outside a leading "[...]") that is not followed by a
// numeric port and closing punctuation only: "er:pw" is what is left of
// user information whose "@" came earlier, "127.0.0.1:80):" a host.
// An unclosed "[" is no host.
bool looks_like_host(std::string_view s) noexcept {
    size_t i = 0;
    if (!s.empty() && s[0] == '[') {
        i = s.find(']');
        if (i == std::string_view::npos) return false;
    }
    i = s.find(':', i);
    if (i == std::string_view::npos) return true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    while (i < s.size() && is_closer(s[i])) ++i;
    return i == s.size();
}

// Where a URL's authority ends and what of it is left out.
struct Authority {
    size_t end;        // first byte after the authority
    size_t drop_end;   // [start, drop_end) is left out
};

// The authority that starts at `start`. It ends at the first "/", "\", "?"
// or "#", or the end of the text; that much is safe, as PHP's URL parser
// and curl read it so: every "@" before it may end user information.
// But a message goes on after its URLs ("failed at http://h: timeout for
// a@b"), so a blank, a quote, "`", "<", ">" or ")" ends the authority too
// when the text from its last "@" so far to there is a host. These may stand
// in a password that PHP's http wrapper sends (it sends "us@er:p w"); they
// only end the authority where what precedes them cannot be the rest of
// user information ("..@er:p" of "http://..@er:p w@h/" is none, so that
// authority goes on to its last "@").
// When the text after the last "@" is no host, the "@" was not the end of
// user information: a message cut inside the URL ("...http://us@er:p"), or
// a password with a blank and no "@" after it. Then all of the authority is
// left out, up to the first of those characters after the last "@" (or the
// authority's end when there is none), so the text after it stays.
Authority scan_authority(std::string_view t, size_t start) noexcept {
    size_t host = start;  // first byte after the last "@"
    // The first possible end after the last "@", once the text up to it was
    // found to be no host. The text from `host` then stays no host however
    // far it goes (but for an unclosed "[", taken as no host either), so it
    // is not tested again before the next "@".
    size_t fallback = std::string_view::npos;
    size_t i = start;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (ends_authority(c)) break;
        if (c == '@') {
            host = i + 1;
            fallback = std::string_view::npos;
        } else if (fallback == std::string_view::npos && may_end_authority(c)) {
            if (looks_like_host(t.substr(host, i - host))) return {i, host};
            fallback = i;
        }
    }
    if (fallback != std::string_view::npos) return {fallback, fallback};
    if (!looks_like_host(t.substr(host, i - host))) return {i, i};
    return {i, host};
}

// Where a URL ends: at a blank, at a quote, "`", "<" or ">"; at a ")", "]"
// or "'" followed by a blank, closing punctuation or the end of the text
// (so "fopen(http://h/x#f): ..." keeps its "): "); at a ":", ",", ";", "."
// or "!" followed by a blank or the end ("failed at http://h/#f: timeout").
// Such a character inside a path or fragment does not end it.
bool ends_url(std::string_view t, size_t i) noexcept {
    const char c = t[i];
    if (is_blank(c) || is_one_of(c, "\"`<>")) return true;
    const bool last = i + 1 == t.size() || is_blank(t[i + 1]);
    if (is_one_of(c, ")]'")) return last || is_closer(t[i + 1]);
    return last && is_one_of(c, ":,;.!");
}

// The first position at or after `from` that `found` accepts, or the end
// of the text. A later call from a position no further than the last answer
// gets that answer again without a new search: every scan of the message
// runs forward, so the whole message is searched about once, also when
// hundreds of URLs share one fragment.
template <class Found>
struct ForwardSearch {
    std::string_view t;
    Found found;
    size_t from = std::string_view::npos;
    size_t at = 0;

    size_t operator()(size_t start) noexcept {
        if (from != std::string_view::npos && start >= from && start <= at) return at;
        from = start;
        at = start;
        while (at < t.size() && !found(t, at)) ++at;
        return at;
    }
};

// Whether the ":" at `colon` follows a scheme: the run of scheme characters
// before it holds a letter (the scheme starts at its first letter).
bool scheme_before(std::string_view t, size_t colon) noexcept {
    for (size_t i = colon; i > 0 && is_scheme_char(t[i - 1]); --i) {
        if (is_alpha(t[i - 1])) return true;
    }
    return false;
}

}  // namespace

void cut_urls(String& message) noexcept {
    const std::string_view t(message);
    auto url_end = ForwardSearch{t, ends_url};
    auto fragment = ForwardSearch{t, [](std::string_view s, size_t i) noexcept { return s[i] == '#'; }};
    // Byte ranges to leave out, created with the first one; they may overlap
    // and come in any order (the user information of a URL nested in an
    // earlier URL's path comes before that URL's fragment).
    Vector<std::pair<size_t, size_t>> drops;
    size_t first_drop = t.size();
    try {
        for (size_t colon = t.find(':'); colon != std::string_view::npos; colon = t.find(':', colon + 1)) {
            if (colon + 1 >= t.size() || !is_slash(t[colon + 1]) || !scheme_before(t, colon)) continue;
            size_t start = colon + 1;
            while (start < t.size() && is_slash(t[start])) ++start;
            const Authority a = scan_authority(t, start);
            const size_t end = url_end(a.end);
            const size_t hash = fragment(a.end);
            if (a.drop_end > start) {
                first_drop = std::min(first_drop, start);
                drops.emplace_back(start, a.drop_end);
            }
            if (hash < end) {
                first_drop = std::min(first_drop, hash);
                drops.emplace_back(hash, end);
            }
        }
    } catch (...) {
        // Without room for the list, nothing from the first byte to leave
        // out on is kept.
        message.resize(first_drop);
        return;
    }
    if (drops.empty()) return;

    std::sort(drops.begin(), drops.end());
    char* p = message.data();
    size_t kept = 0;  // bytes written to the front of the message
    size_t read = 0;  // next byte of the message not yet copied or left out
    for (const auto& [begin, end] : drops) {
        if (begin > read) {
            std::memmove(p + kept, p + read, begin - read);
            kept += begin - read;
            read = begin;
        }
        read = std::max(read, end);
    }
    std::memmove(p + kept, p + read, message.size() - read);
    message.resize(kept + (message.size() - read));
}

}  // namespace callvane::message_cut
