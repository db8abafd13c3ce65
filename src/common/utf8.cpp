#include "common/utf8.h"

namespace callvane::utf8 {

namespace {

// Length of the valid sequence starting at s[i], or 0 when the bytes at i do not
// start a valid sequence; *bad receives the length of the maximal invalid
// subsequence to replace (at least 1) in that case.
size_t decode_len(const unsigned char* s, size_t n, size_t i, size_t* bad) noexcept {
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
        if (i + j >= n) break;
        unsigned char d = s[i + j];
        unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
        if (d < l || d > h) break;
    }
    if (j == need + 1) return need + 1;
    *bad = j;  // the lead byte plus the continuation bytes that were valid so far
    return 0;
}

}  // namespace

bool is_valid(std::string_view sv) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    size_t n = sv.size(), i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0, len = decode_len(s, n, i, &bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

String lossy(std::string_view sv) {
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    size_t n = sv.size(), i = 0;
    String out;
    out.reserve(n);
    while (i < n) {
        if (s[i] < 0x80) {
            out.push_back(static_cast<char>(s[i]));
            ++i;
            continue;
        }
        size_t bad = 0, len = decode_len(s, n, i, &bad);
        if (len) {
            out.append(sv.data() + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

}  // namespace callvane::utf8
