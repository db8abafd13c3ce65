#include "query_normalizer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace callvane::query_normalizer {

namespace {

using u8 = unsigned char;

// ---------------------------------------------------------------------------
// Character helpers
// ---------------------------------------------------------------------------

// Length of the non-ASCII White_Space character that ends [begin, end), or 0:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t wide_space_before(const char* begin, const char* end) {
    const size_t n = static_cast<size_t>(end - begin);
    const auto* e = reinterpret_cast<const u8*>(end);
    if (n >= 2 && e[-2] == 0xC2 && (e[-1] == 0x85 || e[-1] == 0xA0)) return 2;
    if (n < 3) return 0;
    const u8 a = e[-3], b = e[-2], c = e[-1];
    bool space = false;
    if (a == 0xE1) space = b == 0x9A && c == 0x80;
    else if (a == 0xE2) space = (b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) || (b == 0x81 && c == 0x9F);
    else if (a == 0xE3) space = b == 0x80 && c == 0x80;
    return space ? 3 : 0;
}

// Length of the White_Space character that starts at p (p < end), or 0.
size_t space_at(const char* p, const char* end) {
    const u8 c = static_cast<u8>(*p);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    const size_t avail = static_cast<size_t>(end - p);
    if (c == 0xC2) return (avail >= 2 && wide_space_before(p, p + 2) == 2) ? 2 : 0;
    if (c >= 0xE1 && c <= 0xE3 && avail >= 3) return wide_space_before(p, p + 3) == 3 ? 3 : 0;
    return 0;
}

// Length of the White_Space character that ends [begin, end) (begin < end), or 0.
size_t space_before(const char* begin, const char* end) {
    const u8 c = static_cast<u8>(end[-1]);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    return wide_space_before(begin, end);
}

void trim_spaces(const char*& b, const char*& e) {
    while (b < e) {
        const size_t n = space_at(b, e);
        if (!n) break;
        b += n;
    }
    while (b < e) {
        const size_t n = space_before(b, e);
        if (!n) break;
        e -= n;
    }
}

// Byte length of the UTF-8 character whose first byte is c (1 for stray bytes).
size_t char_len(u8 c) {
    if (c < 0xC0) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

uint32_t decode(const char* p, size_t len) {
    const auto* s = reinterpret_cast<const u8*>(p);
    switch (len) {
        case 2: return (uint32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
        case 3: return (uint32_t(s[0] & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        case 4: return (uint32_t(s[0] & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        default: return s[0];
    }
}

// Non-ASCII characters whose upper-case form (full mapping) holds ASCII
// letters: that ASCII part, and whether the form goes on with a non-ASCII
// character (after which no keyword can match).
struct WideUpper {
    uint32_t cp;
    const char* ascii;
    bool more;
};
constexpr WideUpper WIDE_UPPER[] = {
    {0x00DF, "SS", false}, {0x0131, "I", false}, {0x017F, "S", false}, {0x01F0, "J", true},
    {0x1E96, "H", true},   {0x1E97, "T", true},  {0x1E98, "W", true},  {0x1E99, "Y", true},
    {0x1E9A, "A", true},   {0xFB00, "FF", false}, {0xFB01, "FI", false}, {0xFB02, "FL", false},
    {0xFB03, "FFI", false}, {0xFB04, "FFL", false}, {0xFB05, "ST", false}, {0xFB06, "ST", false},
};

// Upper-case head of a statement: the upper-case form of its first
// `max_chars` characters, as far as that form is ASCII (statement keywords
// are ASCII, so nothing after the first other character can matter). Writes
// at most 3 * max_chars bytes to out; returns their count.
size_t upper_head(const char* b, const char* e, size_t max_chars, char* out) {
    size_t n = 0;
    for (size_t chars = 0; chars < max_chars && b < e; ++chars) {
        const u8 c = static_cast<u8>(*b);
        if (c < 0x80) {
            out[n++] = (c >= 'a' && c <= 'z') ? char(c - 32) : char(c);
            ++b;
            continue;
        }
        const size_t len = std::min(char_len(c), static_cast<size_t>(e - b));
        const uint32_t cp = decode(b, len);
        const WideUpper* hit = nullptr;
        for (const auto& w : WIDE_UPPER)
            if (w.cp == cp) hit = &w;
        if (!hit) break;
        for (const char* a = hit->ascii; *a; ++a) out[n++] = *a;
        if (hit->more) break;
        b += len;
    }
    return n;
}

// Decimal digits of v into buf (at least 20 bytes); returns the count.
size_t decimal(char* buf, uint64_t v) {
    return static_cast<size_t>(std::to_chars(buf, buf + 20, v).ptr - buf);
}

// A folding marker: head, the decimal number, tail (in buf, 64 bytes).
std::string_view marker(char* buf, std::string_view head, uint64_t number, std::string_view tail) {
    std::memcpy(buf, head.data(), head.size());
    size_t len = head.size();
    len += decimal(buf + len, number);
    std::memcpy(buf + len, tail.data(), tail.size());
    return std::string_view(buf, len + tail.size());
}

// ---------------------------------------------------------------------------
// Rewriting a text piecewise: the output is made of kept ranges of the text
// and inserted pieces, written in place while it stays behind the part of the
// text still to be read, and into a new buffer from the first piece that
// would overtake it.
// ---------------------------------------------------------------------------
class Rewriter {
public:
    explicit Rewriter(String& text) : text_(text) {}

    // Output gets text[copied, upto) and then `piece`; the text is read on
    // from `resume` (upto <= resume).
    void replace(size_t upto, std::string_view piece, size_t resume) {
        const size_t keep = upto - copied_;
        if (!separate_) {
            // Strictly behind: the byte before `resume` stays readable.
            if (w_ + keep + piece.size() < resume) {
                char* d = text_.data();
                if (w_ != copied_ && keep) std::memmove(d + w_, d + copied_, keep);
                w_ += keep;
                std::memcpy(d + w_, piece.data(), piece.size());
                w_ += piece.size();
                copied_ = resume;
                changed_ = true;
                return;
            }
            out_.reserve(text_.size() + piece.size() + 64);
            out_.assign(text_.data(), w_);
            separate_ = true;
        }
        out_.append(text_.data() + copied_, keep);
        out_.append(piece.data(), piece.size());
        copied_ = resume;
        changed_ = true;
    }

    // Appends the rest of the text; the output takes the text's place.
    void finish() {
        if (!changed_) return;
        const size_t rest = text_.size() - copied_;
        if (separate_) {
            out_.append(text_.data() + copied_, rest);
            text_.swap(out_);
        } else {
            char* d = text_.data();
            if (rest) std::memmove(d + w_, d + copied_, rest);
            text_.resize(w_ + rest);
        }
    }

private:
    String& text_;
    String out_;
    bool separate_ = false;
    bool changed_ = false;
    size_t w_ = 0;       // in-place output length
    size_t copied_ = 0;  // text before this is accounted for
};

// ---------------------------------------------------------------------------
// Literal pass: quoted literals and numbers become "?", comments go. Runs in
// place, since nothing it writes is longer than what it replaces.
// ---------------------------------------------------------------------------

enum : uint8_t { PLAIN = 0, QUOTE, BACKQUOTE, DASH, SLASH, DIGIT };

constexpr std::array<uint8_t, 256> make_literal_classes() {
    std::array<uint8_t, 256> t{};
    t['\''] = QUOTE;
    t['"'] = QUOTE;
    t['`'] = BACKQUOTE;
    t['-'] = DASH;
    t['/'] = SLASH;
    for (int c = '0'; c <= '9'; ++c) t[c] = DIGIT;
    return t;
}
constexpr auto LITERAL_CLASS = make_literal_classes();

// ASCII characters after which a number is a literal: blanks and =<>!,()+-*/%
constexpr std::array<bool, 128> make_number_followers() {
    std::array<bool, 128> t{};
    for (char c : std::string_view("\t\n\v\f\r =<>!,()+-*/%")) t[static_cast<u8>(c)] = true;
    return t;
}
constexpr auto NUMBER_FOLLOWS = make_number_followers();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number at the end of the output written so far would be a literal.
bool number_may_start(const char* begin, const char* w) {
    if (w == begin) return true;
    const u8 c = static_cast<u8>(w[-1]);
    if (c < 0x80) return NUMBER_FOLLOWS[c];
    return wide_space_before(begin, w) != 0;
}

// Past a literal number whose first digit is at p.
const char* skip_number(const char* p, const char* end) {
    ++p;
    while (p < end && (is_digit(*p) || *p == '.')) ++p;
    return p;
}

#if defined(__SSE2__)
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline const char* first_set(const char* p, int mask) { return p + __builtin_ctz(static_cast<unsigned>(mask)); }
#endif

// The first byte at or after p that the literal pass acts on: a quote, a
// backquote, "-", "/" or a digit.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
    // "-" (0x2D) to "9" (0x39) but "." (0x2E), and the three quotes.
    const __m128i low = _mm_set1_epi8(0x2D), span = _mm_set1_epi8(0x39 - 0x2D), dot = _mm_set1_epi8('.');
    const __m128i q1 = _mm_set1_epi8('\''), q2 = _mm_set1_epi8('"'), q3 = _mm_set1_epi8('`');
    for (; end - p >= 16; p += 16) {
        const __m128i v = load16(p);
        const __m128i d = _mm_sub_epi8(v, low);
        const __m128i in_span = _mm_cmpeq_epi8(_mm_min_epu8(d, span), d);
        const __m128i hit = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, dot), in_span),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, q1),
                                                      _mm_or_si128(_mm_cmpeq_epi8(v, q2), _mm_cmpeq_epi8(v, q3))));
        if (const int mask = _mm_movemask_epi8(hit)) return first_set(p, mask);
    }
#endif
    while (p < end && LITERAL_CLASS[static_cast<u8>(*p)] == PLAIN) ++p;
    return p;
}

// The first byte at or after p that is `quote` or a backslash, or end.
const char* next_quote_or_escape(const char* p, const char* end, char quote) {
#if defined(__SSE2__)
    const __m128i q = _mm_set1_epi8(quote), bs = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
        const __m128i v = load16(p);
        if (const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, bs))))
            return first_set(p, mask);
    }
#endif
    while (p < end && *p != quote && *p != '\\') ++p;
    return p;
}

// The first byte c at or after p, or null. Inline: most searches here are
// short (the end of a backquoted name, of a comment line).
const char* find_byte(const char* p, const char* end, char c) {
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(c);
    for (; end - p >= 16; p += 16)
        if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), needle))) return first_set(p, mask);
#endif
    for (; p < end; ++p)
        if (*p == c) return p;
    return nullptr;
}

// Copies n bytes from src to dst <= src; short runs without a library call.
inline void move_down(char* dst, const char* src, size_t n) {
    if (n <= 16) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        std::memmove(dst, src, n);
    }
}

void strip_literals(String& s) {
    char* const begin = s.data();
    const char* const end = begin + s.size();
    const char* p = begin;
    char* w = begin;
    for (;;) {
        const char* q = next_special(p, end);
        if (w != p) move_down(w, p, static_cast<size_t>(q - p));
        w += q - p;
        p = q;
        if (p == end) break;
        switch (LITERAL_CLASS[static_cast<u8>(*p)]) {
            case QUOTE: {
                const char quote = *p;
                const char* r = p + 1;
                for (;;) {
                    r = next_quote_or_escape(r, end, quote);
                    if (r >= end) {
                        r = end;
                        break;
                    }
                    if (*r == '\\') {
                        r += 2;
                    } else if (r + 1 < end && r[1] == quote) {
                        r += 2;  // a doubled quote
                    } else {
                        ++r;
                        break;
                    }
                }
                *w++ = '?';
                p = r;
                break;
            }
            case BACKQUOTE: {
                const char* close = find_byte(p + 1, end, '`');
                const char* stop = close ? close + 1 : end;
                if (w != p) std::memmove(w, p, static_cast<size_t>(stop - p));
                w += stop - p;
                p = stop;
                break;
            }
            case DASH:
                if (p + 1 < end && p[1] == '-') {
                    const char* nl = find_byte(p + 2, end, '\n');
                    p = nl ? nl : end;  // the line feed itself stays
                } else if (p + 1 < end && is_digit(p[1]) && number_may_start(begin, w)) {
                    *w++ = '?';
                    p = skip_number(p + 1, end);
                } else {
                    *w++ = '-';
                    ++p;
                }
                break;
            case SLASH:
                if (p + 1 < end && p[1] == '*') {
                    const char* r = p + 2;
                    const char* close = nullptr;
                    while (r < end) {
                        const char* star = find_byte(r, end, '*');
                        if (!star) break;
                        if (star + 1 < end && star[1] == '/') {
                            close = star;
                            break;
                        }
                        r = star + 1;
                    }
                    if (close) {
                        *w++ = ' ';
                        p = close + 2;
                    } else {
                        p = end;
                    }
                } else {
                    *w++ = '/';
                    ++p;
                }
                break;
            case DIGIT:
                if (number_may_start(begin, w)) {
                    *w++ = '?';
                    p = skip_number(p, end);
                } else {
                    // Not a literal; neither is any digit right after it.
                    while (p < end && is_digit(*p)) *w++ = *p++;
                }
                break;
        }
    }
    s.resize(static_cast<size_t>(w - begin));
}

// ---------------------------------------------------------------------------
// Placeholder runs and VALUES rows
// ---------------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(const char* d, size_t i, size_t n) {
    while (i < n && is_blank(d[i])) ++i;
    return i;
}

bool has_six_placeholders(const String& s) {
    const char* p = s.data();
    const char* end = p + s.size();
    for (int found = 0; found < 6; ++found) {
        const char* q = find_byte(p, end, '?');
        if (!q) return false;
        p = q + 1;
    }
    return true;
}

void fold_placeholder_runs(String& s) {
    if (!has_six_placeholders(s)) return;
    Rewriter out(s);
    const char* d = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const char* q = find_byte(d + i, d + n, '?');
        if (!q) break;
        const size_t start = static_cast<size_t>(q - d);
        size_t run_end = start + 1;
        uint64_t count = 1;
        for (;;) {
            size_t t = skip_blanks(d, run_end, n);
            if (t >= n || d[t] != ',') break;
            t = skip_blanks(d, t + 1, n);
            if (t >= n || d[t] != '?') break;
            run_end = t + 1;
            ++count;
        }
        if (count >= 6) {
            char buf[64];
            out.replace(start, marker(buf, "?, ?, ? /* +", count - 3, " more */"), run_end);
        }
        // A shorter run from a later "?" of this run cannot reach six either.
        i = run_end;
    }
    out.finish();
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

// The first "v" or "V" at or after p, or null.
const char* find_v(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i lower = _mm_set1_epi8(0x20), v = _mm_set1_epi8('v');
    for (; end - p >= 16; p += 16)
        if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(load16(p), lower), v)))
            return first_set(p, mask);
#endif
    for (; p < end; ++p)
        if ((*p | 0x20) == 'v') return p;
    return nullptr;
}

// Index of the next "values" (any ASCII case) at or after i, or n.
size_t find_values_word(const char* d, size_t i, size_t n) {
    while (i + 6 <= n) {
        const char* v = find_v(d + i, d + n - 5);
        if (!v) return n;
        const size_t at = static_cast<size_t>(v - d);
        bool match = true;
        for (size_t k = 1; k < 6 && match; ++k) match = (d[at + k] | 0x20) == "values"[k];
        if (match) return at;
        i = at + 1;
    }
    return n;
}

constexpr size_t NO_ROW = static_cast<size_t>(-1);

// End (index after the ")") of the row whose "(" is at i, or NO_ROW when it
// does not close.
size_t row_end(const char* d, size_t i, size_t n) {
    int64_t depth = 0;
    for (; i < n; ++i) {
        const char c = d[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) return i + 1;
        } else if (c == '`') {
            const char* close = find_byte(d + i + 1, d + n, '`');
            if (!close) break;
            i = static_cast<size_t>(close - d);
        }
    }
    return NO_ROW;
}

void fold_values_rows(String& s) {
    const size_t n = s.size();
    if (n < 7) return;
    const char* d = s.data();
    Rewriter out(s);
    // Row lists that never close are read to the end of the text; a text
    // with very many of them would cost time quadratic in its length, so
    // reading stops once they have cost a few passes over the text.
    const size_t unclosed_budget = 8 * n + 65536;
    size_t unclosed_scanned = 0;
    size_t i = 0;
    while (i < n) {
        const size_t at = find_values_word(d, i, n);
        if (at >= n) break;
        const size_t after = at + 6;
        if ((at > 0 && is_word_byte(d[at - 1])) || after >= n || is_word_byte(d[after])) {
            i = at + 1;
            continue;
        }
        const size_t open = skip_blanks(d, after, n);
        if (open >= n || d[open] != '(') {
            i = after;
            continue;
        }
        uint64_t rows = 0;
        size_t third_end = 0, last_end = 0, row = open;
        for (;;) {
            const size_t end = row_end(d, row, n);
            if (end == NO_ROW) {
                unclosed_scanned += n - row;
                break;
            }
            ++rows;
            if (rows == 3) third_end = end;
            last_end = end;
            size_t t = skip_blanks(d, end, n);
            if (t >= n || d[t] != ',') break;
            t = skip_blanks(d, t + 1, n);
            if (t >= n || d[t] != '(') break;
            row = t;
        }
        if (rows >= 6) {
            char buf[64];
            out.replace(third_end, marker(buf, " /* +", rows - 3, " more rows */"), last_end);
        }
        i = rows ? last_end : open;
        if (unclosed_scanned > unclosed_budget) break;
    }
    out.finish();
}

// Drops most of the spare room of a text that shrank a lot, so that a short
// result does not keep the memory of a long input.
void release_spare(String& s) {
    if (s.capacity() > 2 * s.size() + 256) s.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// Statement kinds
// ---------------------------------------------------------------------------

enum QueryType : uint8_t {
    SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, TRUNCATE, REPLACE, CALL,
    TRANSACTION, COMMIT, ROLLBACK, SET, SHOW, DESCRIBE, EXPLAIN, OTHER, QUERY_TYPE_COUNT
};

constexpr std::string_view QUERY_TYPE_TEXT[QUERY_TYPE_COUNT] = {
    "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "TRUNCATE", "REPLACE", "CALL",
    "TRANSACTION", "COMMIT", "ROLLBACK", "SET", "SHOW", "DESCRIBE", "EXPLAIN", "OTHER",
};

struct KeywordRule {
    std::string_view prefix;
    QueryType type;
};

// First match wins.
constexpr KeywordRule KEYWORD_RULES[] = {
    {"SELECT", SELECT},     {"INSERT", INSERT},     {"UPDATE", UPDATE},   {"DELETE", DELETE},
    {"CREATE", CREATE},     {"DROP", DROP},         {"ALTER", ALTER},     {"TRUNCATE", TRUNCATE},
    {"REPLACE", REPLACE},   {"CALL", CALL},         {"BEGIN", TRANSACTION}, {"START", TRANSACTION},
    {"COMMIT", COMMIT},     {"ROLLBACK", ROLLBACK}, {"SET", SET},         {"SHOW", SHOW},
    {"DESCRIBE", DESCRIBE}, {"DESC ", DESCRIBE},    {"EXPLAIN", EXPLAIN},
};

// Statement kind of the text behind the common table expressions of a WITH
// statement; p is just after the characters that read "WITH".
std::string_view classify_after_with(const char* p, const char* e) {
    int64_t depth = 0;
    bool opened = false;
    for (; p < e; ++p) {
        if (*p == '(') {
            ++depth;
            opened = true;
        } else if (*p == ')') {
            if (--depth != 0 || !opened) continue;
            const char* rest = p + 1;
            while (rest < e) {
                const size_t sp = space_at(rest, e);
                if (!sp) break;
                rest += sp;
            }
            if (rest < e && *rest == ',') {
                depth = 0;
                opened = false;
                p = rest;
                continue;
            }
            char head[32];
            return classify_keyword(std::string_view(head, upper_head(rest, e, 10, head)));
        }
    }
    return QUERY_TYPE_TEXT[SELECT];
}

}  // namespace

// ---------------------------------------------------------------------------

String normalize_query(String sql) {
    const size_t in_size = sql.size();
    strip_literals(sql);
    fold_placeholder_runs(sql);
    fold_values_rows(sql);
    sql = truncate_query(std::move(sql));
    if (sql.size() < in_size) release_spare(sql);
    return sql;
}

String truncate_query(String text) {
    if (text.size() <= MAX_QUERY_BYTES) return text;
    size_t n = QUERY_CUT_BYTES;
    while (n > 0 && (static_cast<u8>(text[n]) & 0xC0) == 0x80) --n;
    const size_t cut = text.size() - n;
    static constexpr std::string_view head = "\xE2\x80\xA6[truncated, ";
    static constexpr std::string_view tail = " more bytes]";
    char num[24];
    const size_t num_len = decimal(num, cut);
    const size_t total = n + head.size() + num_len + tail.size();
    if (text.capacity() > 2 * total) {
        // A long input: keep only what the result needs.
        String out;
        out.reserve(total);
        out.append(text.data(), n);
        text.swap(out);
    } else {
        text.resize(n);
    }
    text.append(head.data(), head.size());
    text.append(num, num_len);
    text.append(tail.data(), tail.size());
    return text;
}

std::string_view classify_keyword(std::string_view upper) {
    for (const auto& rule : KEYWORD_RULES)
        if (upper.substr(0, rule.prefix.size()) == rule.prefix) return QUERY_TYPE_TEXT[rule.type];
    return QUERY_TYPE_TEXT[OTHER];
}

std::string_view detect_query_type(std::string_view sql) {
    const char* b = sql.data();
    const char* e = b + sql.size();
    trim_spaces(b, e);
    while (e - b >= 2) {
        if (b[0] == '-' && b[1] == '-') {
            const auto* nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<size_t>(e - b)));
            if (!nl) return QUERY_TYPE_TEXT[OTHER];
            b = nl + 1;
        } else if (b[0] == '/' && b[1] == '*') {
            const char* close = nullptr;
            for (const char* r = b + 1; r + 1 < e; ++r) {
                r = static_cast<const char*>(std::memchr(r, '*', static_cast<size_t>(e - r)));
                if (!r || r + 1 >= e) break;
                if (r[1] == '/') {
                    close = r;
                    break;
                }
            }
            if (!close) return QUERY_TYPE_TEXT[OTHER];
            b = close + 2;
        } else {
            break;
        }
        trim_spaces(b, e);
    }
    char head[32];
    const size_t head_len = upper_head(b, e, 10, head);
    if (head_len >= 4 && std::memcmp(head, "WITH", 4) == 0) {
        // The four characters that read "WITH" are one byte of upper case each.
        const char* p = b;
        for (int k = 0; k < 4; ++k) p += std::min(char_len(static_cast<u8>(*p)), static_cast<size_t>(e - p));
        return classify_after_with(p, e);
    }
    return classify_keyword(std::string_view(head, head_len));
}

// ---------------------------------------------------------------------------
// JSON arrays
// ---------------------------------------------------------------------------

namespace {

// Fewer than five commas, or none after the first "[": no array of six items.
bool may_hold_long_array(const String& json) {
    const char* b = json.data();
    const char* e = b + json.size();
    const auto* bracket = static_cast<const char*>(std::memchr(b, '[', json.size()));
    if (!bracket) return false;
    int commas = 0;
    for (const char* p = b; p < e && commas < 5; ++p) commas += *p == ',';
    if (commas < 5) return false;
    return std::memchr(bracket, ',', static_cast<size_t>(e - bracket)) != nullptr;
}

struct OpenBracket {
    size_t at;
    uint64_t commas;
    size_t third_comma;
    bool array;
};

struct LongArray {
    size_t open;
    size_t third_comma;
    size_t end;  // after its closing bracket, or the end of the text
    uint64_t commas;
};

// One pass over the text finds, for every array, its items and its end; an
// array of six or more items is cut unless it lies inside one already cut.
void shorten_arrays(String& json) {
    const char* d = json.data();
    const size_t n = json.size();
    Vector<OpenBracket> open;
    Vector<LongArray> cuts;
    open.reserve(16);
    auto close = [&](size_t end) {
        const OpenBracket& top = open.back();
        if (top.array && top.commas >= 5) cuts.push_back({top.at, top.third_comma, end, top.commas});
        open.pop_back();
    };
    for (size_t i = 0; i < n; ++i) {
        switch (d[i]) {
            case '"':
                for (++i; i < n && d[i] != '"'; ++i)
                    if (d[i] == '\\') ++i;
                break;
            case '[': open.push_back({i, 0, 0, true}); break;
            case '{': open.push_back({i, 0, 0, false}); break;
            case ',':
                if (!open.empty() && ++open.back().commas == 3) open.back().third_comma = i;
                break;
            case ']':
            case '}':
                if (!open.empty()) close(i + 1);
                break;
            default: break;
        }
    }
    while (!open.empty()) close(n);
    if (cuts.empty()) return;
    std::sort(cuts.begin(), cuts.end(), [](const LongArray& a, const LongArray& b) { return a.open < b.open; });

    Rewriter out(json);
    size_t copied = 0;
    for (const LongArray& a : cuts) {
        if (a.open < copied) continue;  // inside an array already cut
        char buf[64];
        out.replace(a.third_comma, marker(buf, ", \"\xE2\x80\xA6+", a.commas - 2, " more\"]"), a.end);
        copied = a.end;
    }
    out.finish();
}

}  // namespace

String abbreviate_json(String json) {
    if (may_hold_long_array(json)) shorten_arrays(json);
    return truncate_query(std::move(json));
}

}  // namespace callvane::query_normalizer
