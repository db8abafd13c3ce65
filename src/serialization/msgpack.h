// MessagePack writer: the subset of the format the payload uses, every number
// and length in its smallest form. Records are written as maps keyed by their
// field names.
//
// Every writer reports success; the first failure (no memory, or a length
// MessagePack cannot describe) also sticks in the serializer, whose later
// writes then do nothing, so a builder may write a whole section and test
// `ok()` once at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/alloc.h"

namespace callvane::msgpack {

// Marker kinds for `marker_byte`: the five fixed-size kinds that carry a value
// in their marker byte, and every other marker as its own byte (0xc0..0xdf).
enum class Marker : uint16_t {
    PositiveFixint = 0x100,
    NegativeFixint = 0x101,
    FixMap = 0x102,
    FixArray = 0x103,
    FixStr = 0x104,
    Nil = 0xc0,
    False = 0xc2,
    True = 0xc3,
    Bin8 = 0xc4,
    Bin16 = 0xc5,
    Bin32 = 0xc6,
    Float32 = 0xca,
    Uint8 = 0xcc,
    Uint16 = 0xcd,
    Uint32 = 0xce,
    Uint64 = 0xcf,
    Int8 = 0xd0,
    Int16 = 0xd1,
    Int32 = 0xd2,
    Str8 = 0xd9,
    Str16 = 0xda,
    Str32 = 0xdb,
    Array16 = 0xdc,
    Array32 = 0xdd,
    Map16 = 0xde,
    Map32 = 0xdf,
};

uint8_t marker_byte(Marker marker, uint8_t value = 0) noexcept;

class Compound;

class Serializer {
public:
    Serializer() = default;
    explicit Serializer(size_t initial_capacity);

    // Records are always written as maps of field name to value.
    static constexpr bool struct_map = true;

    bool ok() const noexcept { return ok_; }
    // Marks the output as failed (a section writer that met an error of its own).
    bool fail() noexcept {
        ok_ = false;
        return false;
    }
    const Vector<uint8_t>& bytes() const noexcept { return out_; }
    // The output, or an empty list after any failure.
    Vector<uint8_t> take() noexcept;

    bool put(uint8_t b) noexcept;
    bool put(const void* data, size_t n) noexcept;
    bool put_be16(uint16_t v) noexcept;
    bool put_be32(uint32_t v) noexcept;
    bool put_be64(uint64_t v) noexcept;

    // Opens a record of `field_count` fields: writes the map header and gives
    // a direct compound.
    Compound begin_struct(uint32_t field_count) noexcept;

private:
    bool grow(size_t extra) noexcept;

    Vector<uint8_t> out_;
    bool ok_ = true;
};

bool write_nil(Serializer& s) noexcept;
bool write_bool(Serializer& s, bool v) noexcept;
bool write_uint(Serializer& s, uint64_t v) noexcept;
bool write_sint(Serializer& s, int32_t v) noexcept;
bool write_f32(Serializer& s, float v) noexcept;
bool write_str(Serializer& s, std::string_view v) noexcept;
bool write_bin(Serializer& s, std::span<const uint8_t> v) noexcept;
bool write_map_len(Serializer& s, uint32_t n) noexcept;
bool write_array_len(Serializer& s, uint32_t n) noexcept;
// The fixed forms 0xcc, 0xcd, 0xce.
bool write_u8(Serializer& s, uint8_t v) noexcept;
bool write_u16(Serializer& s, uint16_t v) noexcept;
bool write_u32(Serializer& s, uint32_t v) noexcept;

// A sequence or map whose length is not known when it is opened: the encoded
// elements are collected on the side and counted (keys and values both count
// for a map); ending it writes the header and then the collected bytes.
class BufferedCompound {
public:
    BufferedCompound();
    static BufferedCompound create() { return BufferedCompound(); }

    Compound begin_struct(uint32_t field_count) noexcept;  // one element
    bool write_uint(uint64_t v) noexcept;
    bool write_sint(int32_t v) noexcept;
    bool write_str(std::string_view v) noexcept;
    bool push_u32(uint32_t v) noexcept { return write_uint(v); }
    bool push_str(std::string_view v) noexcept { return write_str(v); }

    uint64_t count() const noexcept { return count_; }
    Serializer& side() noexcept { return side_; }

    bool end_array(Serializer& out) noexcept;
    bool end_map(Serializer& out) noexcept;

private:
    Serializer side_;
    uint64_t count_ = 0;
    bool struct_map_ = Serializer::struct_map;
};

// Handle of an open sequence or map.
class Compound {
public:
    explicit Compound(Serializer& direct) noexcept : direct_(&direct) {}
    explicit Compound(BufferedCompound& buffered) noexcept : buffered_(&buffered) {}

    bool is_direct() const noexcept { return direct_ != nullptr; }
    bool push_str(std::string_view v) noexcept;
    bool push_u32(uint32_t v) noexcept;
    // Ending a direct compound writes nothing; a buffered one is ended with
    // its own end_array / end_map.
    bool end() noexcept { return direct_ ? direct_->ok() : true; }

private:
    Serializer* direct_ = nullptr;
    BufferedCompound* buffered_ = nullptr;
};

// Field writers: the key with write_str, then the value.
bool write_u32_list_field(Serializer& s, std::string_view key, std::span<const uint32_t> values) noexcept;
bool write_u64_list_field(Serializer& s, std::string_view key, std::span<const uint64_t> values) noexcept;

template <class Texts>
bool write_str_list_field(Serializer& s, std::string_view key, const Texts& texts) noexcept {
    if (texts.size() > 0xffffffffull) return s.fail();
    write_str(s, key);
    write_array_len(s, static_cast<uint32_t>(texts.size()));
    for (const auto& t : texts) write_str(s, std::string_view(t));
    return s.ok();
}

// Map of text to unsigned 32-bit count, in the map's iteration order.
template <class CountMap>
bool write_count_map_field(Serializer& s, std::string_view key, const CountMap& counts) noexcept {
    if (counts.size() > 0xffffffffull) return s.fail();
    write_str(s, key);
    write_map_len(s, static_cast<uint32_t>(counts.size()));
    for (const auto& [k, v] : counts) {
        write_str(s, std::string_view(k));
        write_uint(s, static_cast<uint32_t>(v));
    }
    return s.ok();
}

}  // namespace callvane::msgpack
