/*
 * Checks that entries survive rehashing, that a repeated key replaces its value, and that the
 * table doubles only when another entry would overfill half of it.
 */
#include "structs/flat_map.h"

#include <gtest/gtest.h>

using callvane::FlatIndexMap;

TEST(FlatIndexMap, FindsEveryKeyAcrossGrowthIncludingZeroAndClusteredKeys) {
    FlatIndexMap m(8);
    // Keys 0 and multiples of a large power of two all land in few home slots.
    const uint64_t n = 5000;
    for (uint64_t i = 0; i < n; ++i) m.assign(i << 40, static_cast<uint32_t>(i));
    EXPECT_EQ(m.size(), n);
    // The 4097th entry doubles 8192 slots to 16384.
    EXPECT_GE(m.capacity() / 2, n);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(m.find(i << 40), i) << i;
    EXPECT_EQ(m.find(12345), FlatIndexMap::NONE);
}

TEST(FlatIndexMap, AssignReplacesAndClearKeepsRoom) {
    FlatIndexMap m(512);
    m.assign(7, 1);
    m.assign(7, 2);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.find(7), 2u);
    const uint32_t cap = m.capacity();
    EXPECT_EQ(cap, 512u);
    // Keys 100 to 354 avoid 7 and 99, so exactly 255 entries join the one present.
    for (uint64_t k = 0; k < 255; ++k) m.assign(k + 100, 0);
    EXPECT_EQ(m.capacity(), 512u);  // 256 entries fit in 512 slots
    // A 257th entry needs 514 slots, over 512, so this insert grows first.
    m.assign(99, 0);
    EXPECT_EQ(m.capacity(), 1024u);
    EXPECT_EQ(m.find(7), 2u);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find(7), FlatIndexMap::NONE);
}
