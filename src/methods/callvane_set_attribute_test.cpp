/*
 * Checks that attributes are dropped before the first span and after a reset, and that a repeated
 * key is overwritten.
 */
#include "methods/callvane_set_attribute.h"

#include <gtest/gtest.h>

#include "methods/callvane_reset.h"
#include "structs/profiler.h"

using namespace callvane;

TEST(Attributes, KeptOnlyOnceASpanWasOpenedSinceTheLastReset) {
    methods::reset_thread();
    methods::set_attribute("lost", "1");
    EXPECT_TRUE(methods::attributes().empty());

    thread_profiler().enable_span("s", 0x2);
    thread_profiler().disable_span("s");  // closing it keeps collecting
    methods::set_attribute("route", "/a");
    methods::set_attribute("route", "/b");
    // An empty value is still an entry: with route written twice, the size is 2.
    methods::set_attribute("user", "");
    ASSERT_EQ(methods::attributes().size(), 2u);
    EXPECT_EQ(methods::attributes().find(std::string_view("route"))->second, "/b");

    methods::reset_thread();
    EXPECT_TRUE(methods::attributes().empty());
    // Reset closes the gate too, not just the map.
    methods::set_attribute("route", "/c");
    EXPECT_TRUE(methods::attributes().empty());
}
