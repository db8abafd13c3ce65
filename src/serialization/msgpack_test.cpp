/*
 * Pins the exact bytes of the MessagePack writers: a test runs a writer on a fresh Serializer and
 * compares its buffer, as hex text, with a literal. The values sit on both sides of the limits
 * where an encoding gets wider, so a shifted limit shows up as a changed marker byte. Later tests
 * cover the layers above the plain writers: records with a field count given up front, compounds
 * whose count is known only at the end, and keyed fields. The last two check a large output and
 * the lasting effect of a failure.
 */
#include "serialization/msgpack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "serialization/test_support.h"

namespace callvane::msgpack {
namespace {

using test::to_hex;

// Expects success before returning the hex, so a writer that fails is reported by that check as
// well as by the byte comparison in the caller.
std::string written(const std::function<void(Serializer&)>& fn) {
    Serializer s;
    fn(s);
    EXPECT_TRUE(s.ok());
    return to_hex(s.bytes());
}

// The first `n` bytes written, as hex.
std::string head(const std::function<void(Serializer&)>& fn, size_t n) {
    // The length is clamped to what was written, because span::first must not be asked for more
    // elements than the span holds. An output that is too short then shows as a plain mismatch.
    Serializer s;
    fn(s);
    EXPECT_TRUE(s.ok());
    return to_hex(std::span(s.bytes()).first(std::min(n, s.bytes().size())));
}

TEST(SerialMsgpack, UnsignedTakesSmallestForm) {
    struct Case {
        uint64_t v;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "cc 80"},
        {255, "cc ff"},
        {256, "cd 01 00"},
        {65535, "cd ff ff"},
        {65536, "ce 00 01 00 00"},
        {4294967295ull, "ce ff ff ff ff"},
        {4294967296ull, "cf 00 00 00 01 00 00 00 00"},
        {UINT64_MAX, "cf ff ff ff ff ff ff ff ff"},
    };
    // The value is added to the failure message, since the rows share one assertion and the bytes
    // alone would not name the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](Serializer& s) { write_uint(s, c.v); }), c.bytes) << c.v;
    }
}

// Negative values use the signed markers: -32 is the last that fits in the marker itself, and -33
// needs d0 plus its two's complement byte, 256 - 33 = 0xdf. From 0 upwards the bytes equal those
// of write_uint, which lets readers see an unsigned number.
TEST(SerialMsgpack, SignedTakesSmallestForm) {
    struct Case {
        int32_t v;
        const char* bytes;
    } cases[] = {
        {-1, "ff"},
        {-32, "e0"},
        {-33, "d0 df"},
        {-128, "d0 80"},
        {-129, "d1 ff 7f"},
        {-32768, "d1 80 00"},
        {-32769, "d2 ff ff 7f ff"},
        {INT32_MIN, "d2 80 00 00 00"},
        {0, "00"},
        {300, "cd 01 2c"},  // same as the unsigned writer
        {INT32_MAX, "ce 7f ff ff ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](Serializer& s) { write_sint(s, c.v); }), c.bytes) << c.v;
    }
}

TEST(SerialMsgpack, TextAndBinaryHeaders) {
    EXPECT_EQ(written([](Serializer& s) { write_str(s, ""); }), "a0");
    EXPECT_EQ(written([](Serializer& s) { write_str(s, "gp"); }), "a2 67 70");
    // 31 is the longest text whose length fits in the marker, 0xa0 | 31 = 0xbf. One character more
    // needs d9 and a length byte.
    EXPECT_EQ(head([](Serializer& s) { write_str(s, std::string(31, 'x')); }, 1), "bf");
    EXPECT_EQ(head([](Serializer& s) { write_str(s, std::string(32, 'x')); }, 2), "d9 20");
    EXPECT_EQ(head([](Serializer& s) { write_str(s, std::string(256, 'x')); }, 3), "da 01 00");
    EXPECT_EQ(head([](Serializer& s) { write_str(s, std::string(65536, 'x')); }, 5), "db 00 01 00 00");

    Vector<uint8_t> b255(255, 7), b256(256, 7);
    // Binary has no short form, so even an empty value takes a marker and a length byte.
    EXPECT_EQ(written([](Serializer& s) { write_bin(s, {}); }), "c4 00");
    EXPECT_EQ(head([&](Serializer& s) { write_bin(s, b255); }, 2), "c4 ff");
    EXPECT_EQ(head([&](Serializer& s) { write_bin(s, b256); }, 3), "c5 01 00");

    Serializer s;
    write_str(s, std::string(300, 'q'));
    // 300 is above 255, so the header is da plus a two-byte length: 3 + 300 = 303.
    EXPECT_EQ(s.bytes().size(), 303u);  // header + every byte
    EXPECT_EQ(s.bytes().back(), 'q');
}

TEST(SerialMsgpack, ContainerHeadersAndScalars) {
    // Only headers are written here, with no elements after them. The count fits in the marker up
    // to 15 and moves to two bytes at 16.
    EXPECT_EQ(written([](Serializer& s) { write_map_len(s, 0); }), "80");
    EXPECT_EQ(written([](Serializer& s) { write_array_len(s, 0); }), "90");
    EXPECT_EQ(written([](Serializer& s) { write_map_len(s, 15); }), "8f");
    EXPECT_EQ(written([](Serializer& s) { write_array_len(s, 15); }), "9f");
    EXPECT_EQ(written([](Serializer& s) { write_map_len(s, 16); }), "de 00 10");
    EXPECT_EQ(written([](Serializer& s) { write_array_len(s, 16); }), "dc 00 10");
    EXPECT_EQ(written([](Serializer& s) { write_map_len(s, 65536); }), "df 00 01 00 00");
    EXPECT_EQ(written([](Serializer& s) { write_array_len(s, 65536); }), "dd 00 01 00 00");
    EXPECT_EQ(written([](Serializer& s) { write_f32(s, 0.5f); }), "ca 3f 00 00 00");
    EXPECT_EQ(written([](Serializer& s) { write_f32(s, 98.5f); }), "ca 42 c5 00 00");
    EXPECT_EQ(written([](Serializer& s) {
                  write_bool(s, true);
                  write_bool(s, false);
                  write_nil(s);
              }),
              "c3 c2 c0");
    // The writers with a width in their name keep that width for small values: 1 becomes cc 01
    // here, where write_uint would give 01.
    EXPECT_EQ(written([](Serializer& s) {
                  write_u8(s, 1);
                  write_u16(s, 2);
                  write_u32(s, 3);
              }),
              "cc 01 cd 00 02 ce 00 00 00 03");
}

TEST(SerialMsgpack, MarkerBytes) {
    EXPECT_EQ(marker_byte(Marker::PositiveFixint, 5), 0x05);
    EXPECT_EQ(marker_byte(Marker::NegativeFixint, static_cast<uint8_t>(-3)), 0xfd);
    // Excess payload bits are cut off so that they can't alter the marker: 0x12 keeps its low four
    // bits, giving 0x80 | 2, and 0x25 below keeps its low five, giving 0xa0 | 5.
    EXPECT_EQ(marker_byte(Marker::FixMap, 0x12), 0x82);
    EXPECT_EQ(marker_byte(Marker::FixArray, 3), 0x93);
    EXPECT_EQ(marker_byte(Marker::FixStr, 0x25), 0xa5);
    EXPECT_EQ(marker_byte(Marker::Map16), 0xde);
    EXPECT_EQ(marker_byte(Marker::Nil), 0xc0);
}

// A record whose optional field is skipped counts only the fields written.
TEST(SerialMsgpack, RecordHeaderCountsOnlyWrittenFields) {
    struct Rec {
        uint32_t a = 1, b = 0, c = 3, d = 4;
    } r;
    Serializer s;
    // The condition is stored once and used for both the count and the write, so the header can't
    // disagree with the fields. With b at 0 the count is 3 + 0, hence the 83 in the expected
    // bytes.
    const bool write_b = r.b != 0;
    auto rec = s.begin_struct(3u + write_b);
    rec.push_str("a");
    rec.push_u32(r.a);
    if (write_b) {
        rec.push_str("b");
        rec.push_u32(r.b);
    }
    rec.push_str("c");
    rec.push_u32(r.c);
    rec.push_str("d");
    rec.push_u32(r.d);
    EXPECT_TRUE(rec.end());
    EXPECT_EQ(to_hex(s.bytes()), "83 a1 61 01 a1 63 03 a1 64 04");
}

TEST(SerialMsgpack, BufferedCompoundWritesHeaderThenElements) {
    Serializer out;
    write_uint(out, 9);  // something before, to see the header lands after it
    BufferedCompound arr;
    // 17 elements are one more than... the 15 a one-byte header can hold plus one, so the count
    // must come out in the dc form, 00 11.
    for (uint32_t i = 0; i < 17; ++i) arr.write_uint(i);
    ASSERT_TRUE(arr.end_array(out));
    std::string expected = "09 dc 00 11";
    for (int i = 0; i < 17; ++i) {
        // Exactly enough for a space, two hex digits and the terminating zero.
        char b[4];
        snprintf(b, sizeof b, " %02x", i);
        expected += b;
    }
    EXPECT_EQ(to_hex(out.bytes()), expected);

    // A map of two entries: "k" -> 300, "r" -> a record {x: 1}; the record's
    // own fields are not elements of the map.
    Serializer out2;
    BufferedCompound map;
    // What is pushed through this wrapper counts as elements of the map it wraps.
    Compound c(map);
    c.push_str("k");
    c.push_u32(300);
    map.write_str("r");
    auto rec = map.begin_struct(1);
    rec.push_str("x");
    rec.push_u32(1);
    // Keys and values are counted singly: "k", 300, "r" and the record make 4, which end_map turns
    // into 2 entries, the 82 below.
    EXPECT_EQ(map.count(), 4u);
    ASSERT_TRUE(map.end_map(out2));
    EXPECT_EQ(to_hex(out2.bytes()), "82 a1 6b cd 01 2c a1 72 81 a1 78 01");
}

TEST(SerialMsgpack, FieldWriters) {
    Vector<String> texts{String("a"), String("bc")};
    EXPECT_EQ(written([&](Serializer& s) { write_str_list_field(s, "f", texts); }), "a1 66 92 a1 61 a2 62 63");
    Vector<uint32_t> u32{0, 200, 70000};
    // Elements are sized one by one: 0 takes one byte, 200 takes cc c8, and 70000 takes five
    // bytes.
    EXPECT_EQ(written([&](Serializer& s) { write_u32_list_field(s, "sm", u32); }),
              "a2 73 6d 93 00 cc c8 ce 00 01 11 70");
    Vector<uint64_t> u64{5000000000ull};
    EXPECT_EQ(written([&](Serializer& s) { write_u64_list_field(s, "dr", u64); }),
              "a2 64 72 91 cf 00 00 00 01 2a 05 f2 00");
    Vector<std::pair<String, uint32_t>> counts{{String("E_WARNING"), 3}};
    EXPECT_EQ(written([&](Serializer& s) { write_count_map_field(s, "es", counts); }),
              "a2 65 73 81 a9 45 5f 57 41 52 4e 49 4e 47 03");
}

TEST(SerialMsgpack, GrowsAndKeepsEverything) {
    Serializer s;
    // The values stay below 65536, so none needs more than three bytes. The total is 128 + 256 +
    // 29232 = 29616.
    for (uint32_t i = 0; i < 10000; ++i) write_uint(s, i);
    EXPECT_TRUE(s.ok());
    // 128 one-byte, 128 two-byte, the rest three-byte values
    EXPECT_EQ(s.bytes().size(), 128u + 2u * 128u + 3u * (10000u - 256u));
    Vector<uint8_t> taken = s.take();
    EXPECT_EQ(taken.size(), 128u + 2u * 128u + 3u * (10000u - 256u));
}

TEST(SerialMsgpack, FailureSticksAndEmptiesTheOutput) {
    Serializer s;
    write_uint(s, 1);
    s.fail();
    EXPECT_FALSE(write_uint(s, 2));
    EXPECT_FALSE(s.ok());
    // The byte written before the failure is dropped too. build_payload depends on this to avoid
    // returning a partial map.
    EXPECT_TRUE(s.take().empty());
}

}  // namespace
}  // namespace callvane::msgpack
