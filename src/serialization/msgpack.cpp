#include "serialization/msgpack.h"

#include <cstring>

namespace callvane::msgpack {

uint8_t marker_byte(Marker marker, uint8_t value) noexcept {
    switch (marker) {
        case Marker::PositiveFixint:
            return static_cast<uint8_t>(value & 0x7f);
        case Marker::NegativeFixint:
            return value;
        case Marker::FixMap:
            return static_cast<uint8_t>(0x80 | (value & 0x0f));
        case Marker::FixArray:
            return static_cast<uint8_t>(0x90 | (value & 0x0f));
        case Marker::FixStr:
            return static_cast<uint8_t>(0xa0 | (value & 0x1f));
        default:
            return static_cast<uint8_t>(static_cast<uint16_t>(marker));
    }
}

// ---- Serializer ----------------------------------------------------------

Serializer::Serializer(size_t initial_capacity) {
    try {
        out_.reserve(initial_capacity);
    } catch (...) {
        ok_ = false;
    }
}

Vector<uint8_t> Serializer::take() noexcept {
    if (!ok_) return {};
    return std::move(out_);
}

bool Serializer::grow(size_t extra) noexcept {
    size_t need = out_.size() + extra;
    if (need < out_.size()) return fail();
    size_t cap = out_.capacity() * 2;
    if (cap < need) cap = need;
    if (cap < 8) cap = 8;
    try {
        out_.reserve(cap);
    } catch (...) {
        return fail();
    }
    return true;
}

bool Serializer::put(uint8_t b) noexcept {
    if (!ok_) return false;
    if (out_.size() == out_.capacity() && !grow(1)) return false;
    out_.push_back(b);  // room is there: cannot throw
    return true;
}

bool Serializer::put(const void* data, size_t n) noexcept {
    if (!ok_) return false;
    if (n == 0) return true;
    if (out_.capacity() - out_.size() < n && !grow(n)) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);  // room is there: cannot throw
    return true;
}

bool Serializer::put_be16(uint16_t v) noexcept {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(b, 2);
}

bool Serializer::put_be32(uint32_t v) noexcept {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    return put(b, 4);
}

bool Serializer::put_be64(uint64_t v) noexcept {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return put(b, 8);
}

Compound Serializer::begin_struct(uint32_t field_count) noexcept {
    write_map_len(*this, field_count);
    return Compound(*this);
}

// ---- primitives ----------------------------------------------------------

bool write_nil(Serializer& s) noexcept { return s.put(0xc0); }

bool write_bool(Serializer& s, bool v) noexcept { return s.put(v ? 0xc3 : 0xc2); }

bool write_u8(Serializer& s, uint8_t v) noexcept {
    uint8_t b[2] = {0xcc, v};
    return s.put(b, 2);
}

bool write_u16(Serializer& s, uint16_t v) noexcept { return s.put(0xcd) && s.put_be16(v); }

bool write_u32(Serializer& s, uint32_t v) noexcept { return s.put(0xce) && s.put_be32(v); }

bool write_uint(Serializer& s, uint64_t v) noexcept {
    if (v < 128) return s.put(static_cast<uint8_t>(v));
    if (v <= 0xff) return write_u8(s, static_cast<uint8_t>(v));
    if (v <= 0xffff) return write_u16(s, static_cast<uint16_t>(v));
    if (v <= 0xffffffffull) return write_u32(s, static_cast<uint32_t>(v));
    return s.put(0xcf) && s.put_be64(v);
}

bool write_sint(Serializer& s, int32_t v) noexcept {
    if (v >= 0) return write_uint(s, static_cast<uint64_t>(v));
    if (v >= -32) return s.put(static_cast<uint8_t>(v));
    if (v >= -128) {
        uint8_t b[2] = {0xd0, static_cast<uint8_t>(v)};
        return s.put(b, 2);
    }
    if (v >= -32768) return s.put(0xd1) && s.put_be16(static_cast<uint16_t>(v));
    return s.put(0xd2) && s.put_be32(static_cast<uint32_t>(v));
}

bool write_f32(Serializer& s, float v) noexcept {
    uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof bits);
    return s.put(0xca) && s.put_be32(bits);
}

bool write_str(Serializer& s, std::string_view v) noexcept {
    size_t n = v.size();
    bool head;
    if (n < 32) {
        head = s.put(static_cast<uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        uint8_t b[2] = {0xd9, static_cast<uint8_t>(n)};
        head = s.put(b, 2);
    } else if (n <= 0xffff) {
        head = s.put(0xda) && s.put_be16(static_cast<uint16_t>(n));
    } else if (n <= 0xffffffffull) {
        head = s.put(0xdb) && s.put_be32(static_cast<uint32_t>(n));
    } else {
        return s.fail();
    }
    return head && s.put(v.data(), n);
}

bool write_bin(Serializer& s, std::span<const uint8_t> v) noexcept {
    size_t n = v.size();
    bool head;
    if (n <= 0xff) {
        uint8_t b[2] = {0xc4, static_cast<uint8_t>(n)};
        head = s.put(b, 2);
    } else if (n <= 0xffff) {
        head = s.put(0xc5) && s.put_be16(static_cast<uint16_t>(n));
    } else if (n <= 0xffffffffull) {
        head = s.put(0xc6) && s.put_be32(static_cast<uint32_t>(n));
    } else {
        return s.fail();
    }
    return head && s.put(v.data(), n);
}

bool write_map_len(Serializer& s, uint32_t n) noexcept {
    if (n < 16) return s.put(static_cast<uint8_t>(0x80 | n));
    if (n <= 0xffff) return s.put(0xde) && s.put_be16(static_cast<uint16_t>(n));
    return s.put(0xdf) && s.put_be32(n);
}

bool write_array_len(Serializer& s, uint32_t n) noexcept {
    if (n < 16) return s.put(static_cast<uint8_t>(0x90 | n));
    if (n <= 0xffff) return s.put(0xdc) && s.put_be16(static_cast<uint16_t>(n));
    return s.put(0xdd) && s.put_be32(n);
}

// ---- compounds -----------------------------------------------------------

BufferedCompound::BufferedCompound() : side_(128) {}

Compound BufferedCompound::begin_struct(uint32_t field_count) noexcept {
    ++count_;
    write_map_len(side_, field_count);
    return Compound(side_);
}

bool BufferedCompound::write_uint(uint64_t v) noexcept {
    ++count_;
    return msgpack::write_uint(side_, v);
}

bool BufferedCompound::write_sint(int32_t v) noexcept {
    ++count_;
    return msgpack::write_sint(side_, v);
}

bool BufferedCompound::write_str(std::string_view v) noexcept {
    ++count_;
    return msgpack::write_str(side_, v);
}

bool BufferedCompound::end_array(Serializer& out) noexcept {
    if (!side_.ok() || count_ > 0xffffffffull) return out.fail();
    write_array_len(out, static_cast<uint32_t>(count_));
    return out.put(side_.bytes().data(), side_.bytes().size());
}

bool BufferedCompound::end_map(Serializer& out) noexcept {
    if (!side_.ok() || count_ / 2 > 0xffffffffull || count_ % 2 != 0) return out.fail();
    write_map_len(out, static_cast<uint32_t>(count_ / 2));
    return out.put(side_.bytes().data(), side_.bytes().size());
}

bool Compound::push_str(std::string_view v) noexcept {
    return direct_ ? write_str(*direct_, v) : buffered_->write_str(v);
}

bool Compound::push_u32(uint32_t v) noexcept {
    return direct_ ? write_uint(*direct_, v) : buffered_->write_uint(v);
}

// ---- field writers -------------------------------------------------------

bool write_u32_list_field(Serializer& s, std::string_view key, std::span<const uint32_t> values) noexcept {
    if (values.size() > 0xffffffffull) return s.fail();
    write_str(s, key);
    write_array_len(s, static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) write_uint(s, v);
    return s.ok();
}

bool write_u64_list_field(Serializer& s, std::string_view key, std::span<const uint64_t> values) noexcept {
    if (values.size() > 0xffffffffull) return s.fail();
    write_str(s, key);
    write_array_len(s, static_cast<uint32_t>(values.size()));
    for (uint64_t v : values) write_uint(s, v);
    return s.ok();
}

}  // namespace callvane::msgpack
