#include "structs/aggregate_index.h"

#include <gtest/gtest.h>

#include <vector>

using callvane::AggregateIndex;

// Keys that share their low 32 bits (the bits a slot keeps) are told apart by
// the aggregate's own key, across growth; a key never added is not found.
TEST(AggregateIndex, KeysSharingTheirSlotBitsStayApartAcrossGrowth) {
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 20000; ++i) {
        const uint64_t low = (i * 0x9e3779b97f4a7c15ULL) & 0xffffffffu;
        keys.push_back(low | (i % 3) << 40);         // three keys per low half ...
        if (i % 3 == 0) keys.push_back(low | (7ULL << 50));  // ... and a fourth now and then
    }
    AggregateIndex index;
    auto key_at = [&](uint32_t pos) { return keys[pos]; };
    for (uint32_t pos = 0; pos < keys.size(); ++pos) {
        ASSERT_EQ(index.find(keys[pos], key_at), AggregateIndex::NONE);
        index.insert(keys[pos], pos);
    }
    EXPECT_EQ(index.size(), keys.size());
    EXPECT_LE(index.size() * 2, index.capacity());
    for (uint32_t pos = 0; pos < keys.size(); ++pos) ASSERT_EQ(index.find(keys[pos], key_at), pos);
    EXPECT_EQ(index.find(keys[0] | (1ULL << 62), key_at), AggregateIndex::NONE);
}
