#include "structs/runtime_events.h"

#include <gtest/gtest.h>

using namespace callvane;

TEST(MagicMethodKind, NamesRoundTripAndMatchCaseSensitively) {
    const char* names[] = {"__construct", "__destruct", "__call",      "__callStatic", "__get",     "__set",
                           "__isset",     "__unset",    "__invoke",    "__toString",   "__clone",   "__sleep",
                           "__wakeup",    "__set_state", "__debugInfo", "__serialize", "__unserialize"};
    for (size_t i = 0; i < MagicMethodKind::COUNT; ++i) {
        auto k = MagicMethodKind::from_name(names[i]);
        ASSERT_TRUE(k) << names[i];
        EXPECT_EQ(static_cast<size_t>(k->kind), i);
        EXPECT_EQ(MagicMethodKind::bucket(*k), names[i]);
    }
    for (const char* other : {"__tostring", "__GET", "get", "", "__", "__construct ", "construct"}) {
        EXPECT_FALSE(MagicMethodKind::from_name(other)) << other;
    }
}

TEST(RuntimeEvents, CountsMagicMethodsPerBucket) {
    RuntimeEvents e;
    EXPECT_TRUE(e.is_empty());
    e.record_magic_method(MagicMethodKind::Get);
    e.record_magic_method(MagicMethodKind::Get);
    e.record_magic_method(MagicMethodKind::ToString);
    EXPECT_FALSE(e.is_empty());
    EXPECT_EQ(e.magic_method_count(MagicMethodKind::Get), 2u);
    EXPECT_FALSE(e.magic_method_count(MagicMethodKind::Set));
    std::vector<std::pair<std::string, uint32_t>> all;
    e.for_each_magic_method_count([&](std::string_view b, uint32_t n) { all.emplace_back(std::string(b), n); });
    EXPECT_EQ(all, (std::vector<std::pair<std::string, uint32_t>>{{"__get", 2}, {"__toString", 1}}));

    e.magic_method_counts[MagicMethodKind::Get] = 0xffffffffu;
    e.record_magic_method(MagicMethodKind::Get);  // plain increment: wraps, stays present
    EXPECT_EQ(e.magic_method_count(MagicMethodKind::Get), 0u);
}
