#include "structs/symbolagg.h"

#include <gtest/gtest.h>

#include "interning/func_name_pool.h"

using namespace callvane;

TEST(SymbolAgg, FreshAggregateHasUnsetMinima) {
    SymbolAgg a;
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.wall_min_ns, ~0ULL);
    EXPECT_EQ(a.cpu_min_ns, ~0ULL);
}

TEST(SymbolAgg, CallsAddWallAlwaysAndCpuOnlyWhenNonZero) {
    SymbolAgg a;
    a.add_call(500, 200);
    a.add_call(0, 0);
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.wall_total_ns, 500u);
    EXPECT_EQ(a.wall_min_ns, 0u);
    EXPECT_EQ(a.wall_max_ns, 500u);
    EXPECT_EQ(a.cpu_total_ns, 200u);
    EXPECT_EQ(a.cpu_min_ns, 200u);
    EXPECT_EQ(a.cpu_max_ns, 200u);
}

TEST(SymbolAgg, AdditionsSaturate) {
    SymbolAgg a;
    a.count = ~0ULL;
    a.wall_total_ns = ~0ULL - 1;
    a.cpu_total_ns = ~0ULL - 1;
    a.allocated_bytes = ~0ULL - 1;
    a.current_bytes = ~0ULL - 1;
    a.allocation_count = ~0ULL;
    a.add_call(10, 10);
    a.record_alloc(10);
    EXPECT_EQ(a.count, ~0ULL);
    EXPECT_EQ(a.wall_total_ns, ~0ULL);
    EXPECT_EQ(a.cpu_total_ns, ~0ULL);
    EXPECT_EQ(a.allocated_bytes, ~0ULL);
    EXPECT_EQ(a.current_bytes, ~0ULL);
    EXPECT_EQ(a.peak_bytes, ~0ULL);
    EXPECT_EQ(a.allocation_count, ~0ULL);
}

TEST(SymbolAgg, FreesNeverTakeCurrentBelowZero) {
    SymbolAgg a;
    a.record_alloc(100);
    a.record_free(300);
    EXPECT_EQ(a.current_bytes, 0u);
    EXPECT_EQ(a.freed_bytes, 300u);
    EXPECT_EQ(a.peak_bytes, 100u);
}

TEST(SymbolAgg, NamesJoinPathIdsSkippingUnknownOnes) {
    FuncNamePool pool = FuncNamePool::with_capacity(4);
    ASSERT_EQ(pool.get_or_insert("main"), 1u);
    const uint32_t only_one[] = {0, 1, 99};
    EXPECT_EQ(join_path_names(only_one, 3, pool), "main");
    ASSERT_EQ(pool.get_or_insert("A::b~c"), 2u);
    const uint32_t two[] = {1, 2};
    EXPECT_EQ(join_path_names(two, 2, pool), "main~A::b~c");
    EXPECT_EQ(join_path_names(nullptr, 0, pool), "");
    const uint32_t skipped[] = {0, 42};
    EXPECT_EQ(join_path_names(skipped, 2, pool), "");
}
