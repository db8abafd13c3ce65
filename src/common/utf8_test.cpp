#include "common/utf8.h"

#include <gtest/gtest.h>

namespace callvane {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // truncated 3-byte sequence: one replacement for the maximal prefix
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        // surrogate half and overlong form: each byte is its own subsequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(utf8::lossy(c.in)), c.out) << c.in;
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, StrictGivesEmptyForInvalid) {
    EXPECT_EQ(utf8::strict("ok"), "ok");
    EXPECT_EQ(utf8::strict("bad\xFF"), "");
}

}  // namespace
}  // namespace callvane
