// Unsigned LEB128 numbers: 7 bits per byte, least significant group first,
// bit 7 set on every byte but the last; at most 10 bytes for 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/alloc.h"

namespace callvane::leb128 {

// Appends the shortest form of `v`.
inline void write(Vector<uint8_t>& out, uint64_t v) {
    uint8_t buf[10];
    size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v);
    out.insert(out.end(), buf, buf + n);
}

enum class ReadStatus { Ok, End, Overflow };

// Reads one value at `pos`, advancing it. Input that ends inside the value is
// End; a tenth byte with bit 7 set is Overflow; of a tenth byte only its
// lowest bit (bit 63 of the value) is used.
inline ReadStatus read(std::span<const uint8_t> in, size_t& pos, uint64_t& out) noexcept {
    uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos >= in.size()) return ReadStatus::End;
        uint8_t b = in[pos++];
        if (i == 9) {
            if (b & 0x80) return ReadStatus::Overflow;
            out = v | (static_cast<uint64_t>(b & 1) << 63);
            return ReadStatus::Ok;
        }
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            out = v;
            return ReadStatus::Ok;
        }
    }
    return ReadStatus::Overflow;  // not reached
}

}  // namespace callvane::leb128
