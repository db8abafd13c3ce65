#include "serialization/glossary_prefix.h"

#include <gtest/gtest.h>

#include <string>

#include "serialization/test_support.h"

namespace callvane {
namespace {

using Kind = GlossaryDecodeError::Kind;
using test::hex;
using test::to_hex;

glossary_prefix::EncodedGlossary encode(std::initializer_list<std::string_view> texts) {
    Vector<std::string_view> v(texts.begin(), texts.end());
    return glossary_prefix::encode_glossary(std::span<const std::string_view>(v));
}

TEST(SerialGlossary, WorkedExample) {
    Vector<GlossaryEntry> g;
    g.emplace_back("getUser");
    g.emplace_back("get");
    g.emplace_back("App");
    auto enc = glossary_prefix::encode_glossary(g);
    EXPECT_EQ(to_hex(enc.bytes), "03 00 03 41 70 70 00 03 67 65 74 03 04 55 73 65 72");
    EXPECT_EQ(enc.table, (Vector<uint64_t>{2, 1, 0}));

    auto dec = glossary_prefix::decode_glossary(enc.bytes);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(dec.value(), (Vector<String>{String("App"), String("get"), String("getUser")}));
}

TEST(SerialGlossary, EncodingEdgeCases) {
    EXPECT_EQ(to_hex(encode({}).bytes), "00");
    EXPECT_TRUE(encode({}).table.empty());
    // The empty text sorts first and is written as 00 00.
    EXPECT_EQ(to_hex(encode({"a", ""}).bytes), "02 00 00 00 01 61");
    // Shared bytes may end inside a UTF-8 character.
    EXPECT_EQ(to_hex(encode({"\xC3\xAA", "\xC3\xA9"}).bytes), "02 00 02 c3 a9 01 01 aa");
    // Byte order: upper-case before lower-case.
    EXPECT_EQ(encode({"b", "B", "a"}).table, (Vector<uint64_t>{2, 0, 1}));

    Vector<std::string> many;
    for (int i = 0; i < 128; ++i) many.push_back("t" + std::to_string(1000 + i));
    Vector<std::string_view> views(many.begin(), many.end());
    auto enc = glossary_prefix::encode_glossary(std::span<const std::string_view>(views));
    EXPECT_EQ(to_hex(std::span(enc.bytes).first(2)), "80 01");
}

TEST(SerialGlossary, RoundTripRestoresEveryText) {
    Vector<std::string> texts = {"Illuminate", "Http", "Kernel", "handle", "", "é", "ê", "éa",
                                 "Kern", "{closure}", "Kernel2", "a:b", std::string(300, 'z')};
    Vector<std::string_view> views(texts.begin(), texts.end());
    auto enc = glossary_prefix::encode_glossary(std::span<const std::string_view>(views));
    auto dec = glossary_prefix::decode_glossary(enc.bytes);
    ASSERT_TRUE(dec.ok());
    ASSERT_EQ(dec->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(std::string_view(dec.value()[enc.table[i]]), texts[i]);
    for (size_t i = 1; i < dec->size(); ++i) EXPECT_LT(dec.value()[i - 1], dec.value()[i]);
}

TEST(SerialGlossary, DecodeErrors) {
    struct Case {
        const char* bytes;
        Kind kind;
        const char* err_bytes;
    } cases[] = {
        {"", Kind::UnexpectedEnd, ""},
        {"01", Kind::UnexpectedEnd, ""},
        {"01 00", Kind::UnexpectedEnd, ""},  // ends right after `shared`
        {"01 02 00", Kind::PrefixTooLong, ""},
        {"01 00 05 41", Kind::UnexpectedEnd, ""},
        {"02 00 01 41", Kind::UnexpectedEnd, ""},  // second entry missing
        {"01 00 01 ff", Kind::InvalidUtf8, "ff"},
        // the shared prefix cuts a character in two
        {"02 00 02 c3 a9 01 00", Kind::InvalidUtf8, "c3"},
        {"ff ff ff ff ff ff ff ff ff 80", Kind::VarintOverflow, ""},
        {"01 00 ff ff ff ff ff ff ff ff ff ff", Kind::VarintOverflow, ""},
        // counts and lengths far beyond the input: no reservation, just the end
        {"ff ff ff ff ff ff ff ff ff 01 00 01 41", Kind::UnexpectedEnd, ""},
        {"01 00 ff ff ff ff ff ff ff ff 7f 41", Kind::UnexpectedEnd, ""},
    };
    for (const auto& c : cases) {
        auto r = glossary_prefix::decode_glossary(hex(c.bytes));
        ASSERT_FALSE(r.ok()) << c.bytes;
        EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
        EXPECT_EQ(to_hex(r.error().bytes), c.err_bytes) << c.bytes;
    }
}

TEST(SerialGlossary, DecodeIgnoresWhatFollows) {
    auto empty = glossary_prefix::decode_glossary(hex("00 ff ff 01"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto one = glossary_prefix::decode_glossary(hex("01 00 01 41 ff"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value(), (Vector<String>{String("A")}));
    // A tenth varint byte contributes only its lowest bit.
    auto big = glossary_prefix::decode_glossary(hex("80 80 80 80 80 80 80 80 80 7e"));
    ASSERT_TRUE(big.ok());
    EXPECT_TRUE(big->empty());  // count 0 (bit 0 of 0x7e is clear)
}

}  // namespace

// Front coding lets each entry repeat the whole previous text: a few bytes of
// input per entry, the whole text of output. The limit ends decoding in time,
// and without memory the decoder reports it instead of throwing.
static Vector<uint8_t> quadratic_glossary(size_t text_length, size_t entries) {
    Vector<uint8_t> in;
    auto put = [&](uint64_t v) {
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            in.push_back(v ? b | 0x80 : b);
        } while (v);
    };
    put(entries);
    put(0);
    put(text_length);
    in.insert(in.end(), text_length, 'a');
    for (size_t i = 1; i < entries; ++i) {
        put(text_length);  // everything shared
        put(0);
    }
    return in;
}

TEST(SerialGlossary, DecodeStopsAtItsLimit) {
    using glossary_prefix::decode_glossary;
    using glossary_prefix::decoded_text_size;
    const Vector<uint8_t> small = quadratic_glossary(100, 10);
    const size_t whole = 10 * decoded_text_size(100);
    auto fits = decode_glossary(small, whole);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->size(), 10u);
    EXPECT_EQ(fits.value()[9], String(100, 'a'));
    auto over = decode_glossary(small, whole - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, Kind::LimitReached);

    // 400 KB of input standing for 4 GB of texts.
    const Vector<uint8_t> big = quadratic_glossary(40000, 100000);
    ASSERT_LT(big.size(), 500000u);
    auto limited = decode_glossary(big, 1 << 20);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().kind, Kind::LimitReached);
    auto by_default = decode_glossary(big);
    ASSERT_FALSE(by_default.ok());
    EXPECT_EQ(by_default.error().kind, Kind::LimitReached);

    // With no limit but little memory: an error, never an exception.
    const int rc = test::in_child_with_little_memory(64u << 20, [&] {
        auto r = decode_glossary(big, SIZE_MAX);
        return !r.ok() && r.error().kind == Kind::OutOfMemory ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace callvane
