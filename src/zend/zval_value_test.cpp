#include "zend/zval_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace callvane {
namespace {

TEST(ZvalValue, DisplayTexts) {
    EXPECT_EQ(ZvalValue::undef().display(), "Undefined");
    EXPECT_EQ(ZvalValue::null().display(), "NULL");
    EXPECT_EQ(ZvalValue::boolean(true).display(), "true");
    EXPECT_EQ(ZvalValue::boolean(false).display(), "false");
    EXPECT_EQ(ZvalValue::integer(-42).display(), "-42");
    EXPECT_EQ(ZvalValue::string(String("s")).display(), "s");
    EXPECT_EQ(ZvalValue::array().display(), "Array");
    EXPECT_EQ(ZvalValue::object().display(), "Object");
    EXPECT_EQ(ZvalValue::resource().display(), "Resource");
}

TEST(ZvalValue, DoublesAreShortestWithoutExponent) {
    struct Case {
        double d;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},       {3.0, "3"},     {5.0, "5"},   {-0.0, "-0"}, {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"}, {-2.25, "-2.25"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {INFINITY, "inf"},  {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZvalValue::dbl(c.d).display(), c.text);
}

TEST(ZvalValue, DeeplyNestedArraysAreReleasedWithoutRecursion) {
    ZvalValue root = ZvalValue::array();
    ZvalArray* cur = root.as_array();
    for (int i = 0; i < 200000; ++i) {
        ZvalValue child = ZvalValue::array();
        ZvalArray* next = child.as_array();
        cur->emplace(String("k"), std::move(child));
        cur = next;
    }
    // Destroying `root` at scope end must not overflow the stack.
    SUCCEED();
}

}  // namespace
}  // namespace callvane
