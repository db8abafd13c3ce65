#include "fiber_tracking.h"

#include <gtest/gtest.h>

#include <vector>

namespace callvane::fiber_tracking {
namespace {

// Fake engine contexts: only their addresses matter.
struct Contexts {
    std::vector<char> bytes = std::vector<char>(64 * 256);
    const void* at(size_t i) const { return &bytes[i * 64]; }
};

TEST(FiberTracking, IdsPerContextAcrossSwitchesAndResets) {
    reset();
    Contexts ctx;
    const void* main = ctx.at(0);
    EXPECT_EQ(fiber_switch(main, ctx.at(1), main), sync_current_fiber(ctx.at(1), main));
    const uint64_t first = thread_cells().current_fiber_id;
    EXPECT_GT(first, 0u);
    EXPECT_EQ(fiber_switch(ctx.at(1), main, main), 0u);  // the main context is 0
    EXPECT_EQ(thread_cells().current_fiber_id, 0u);
    EXPECT_EQ(sync_current_fiber(nullptr, main), 0u);

    // More contexts than the cache in front of the map has slots, visited
    // in turn several times: each keeps the id it got at first sight.
    std::vector<uint64_t> ids;
    for (size_t i = 1; i < 200; ++i) ids.push_back(fiber_switch(main, ctx.at(i), main));
    EXPECT_EQ(ids[0], first);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 199; i >= 1; --i) ASSERT_EQ(fiber_switch(main, ctx.at(i), main), ids[i - 1]);
    }
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);  // given out in order of first sight

    // After a reset a context still alive gets a new, larger id, also one the
    // cache saw just before.
    reset();
    EXPECT_EQ(thread_cells().current_fiber_id, 0u);
    const uint64_t again = fiber_switch(main, ctx.at(199), main);
    EXPECT_GT(again, ids.back());
    EXPECT_EQ(fiber_switch(main, ctx.at(1), main), again + 1);
    reset();
}

TEST(FiberTracking, GuardFollowsTheContextThatHeldIt) {
    reset();
    Contexts ctx;
    const void* main = ctx.at(0);
    ThreadCells& cells = thread_cells();
    cells.in_profiler_hook = true;  // a fiber suspended inside call detail
    fiber_switch(ctx.at(1), main, main);
    EXPECT_FALSE(cells.in_profiler_hook);  // main runs unguarded
    fiber_switch(main, ctx.at(2), main);
    EXPECT_FALSE(cells.in_profiler_hook);
    fiber_switch(ctx.at(2), ctx.at(1), main);
    EXPECT_TRUE(cells.in_profiler_hook);  // back in the holder
    cells.in_profiler_hook = false;
    reset();
}

}  // namespace
}  // namespace callvane::fiber_tracking
