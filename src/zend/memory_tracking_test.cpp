// Memory attribution through the profiler, with the engine heap faked: blocks
// reported the way the handlers report them, figures read from the aggregates.
#include "zend/memory_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/thread_cells.h"
#include "interning/func_name_pool.h"
#include "methods/callvane_reset.h"
#include "structs/profiler.h"
#include "testing/fake_engine.h"
#include "testing/fake_heap.h"

using namespace callvane;
using callvane::testing::call_of;
using callvane::testing::fake_free;
using callvane::testing::fake_heap;
using callvane::testing::fake_malloc;
using callvane::testing::fake_malloc_at;
using callvane::testing::fake_realloc;
using callvane::testing::FakeEngine;
using callvane::testing::FakeFrame;
using callvane::testing::FakeFunction;

namespace {

constexpr uint64_t MEM = CallvaneFeatureFlags::MEMORY;

struct Figures {
    uint64_t allocated, freed, current, peak, count;
    bool operator==(const Figures& o) const {
        return allocated == o.allocated && freed == o.freed && current == o.current && peak == o.peak &&
               count == o.count;
    }
};
std::ostream& operator<<(std::ostream& os, const Figures& f) {
    return os << "{alloc " << f.allocated << ", freed " << f.freed << ", current " << f.current << ", peak "
              << f.peak << ", count " << f.count << "}";
}

class MemoryTrackingTest : public ::testing::Test {
protected:
    void SetUp() override { methods::reset_thread(); }
    void TearDown() override { methods::reset_thread(); }

    ThreadProfiler& p() { return thread_profiler(); }
    FakeFrame* call(const FakeFunction* fn) {
        FakeFrame* f = eng.frame(fn);
        profiler::symbol_begin(call_of(*f));
        return f;
    }
    void end(const FakeFrame* f) { profiler::symbol_end(f, nullptr); }

    // Figures of a span's call path ("a~b"); all 0 when there is no such path.
    Figures of(std::string_view span_name, std::string_view path) {
        const SpanContainer* c = p().container(span_name);
        if (!c) return {};
        for (const SymbolAgg& a : c->aggregates()) {
            if (a.get_name(*c, func_name_pool()) == path) {
                return {a.allocated_bytes, a.freed_bytes, a.current_bytes, a.peak_bytes, a.allocation_count};
            }
        }
        ADD_FAILURE() << "no path " << path;
        return {};
    }
    memory_tracking::ThreadMemoryStats stats() { return memory_tracking::thread_memory_stats(); }

    FakeEngine eng;
};

}  // namespace

TEST_F(MemoryTrackingTest, BlocksAreChargedToTheInnermostFrameAndTheirReleaseWhereTheyWereCharged) {
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    auto* c = eng.fn("c");
    p().enable_span("s", MEM);
    EXPECT_TRUE(fake_heap().installed);

    FakeFrame* fa = call(a);
    void* in_a = fake_malloc(40);
    FakeFrame* fb = call(b);
    fake_free(fake_malloc(100));          // made and released inside b
    void* outlives_b = fake_malloc(64);   // released after b returned
    end(fb);
    fake_free(outlives_b);                // charged to b, not to a
    FakeFrame* fc = call(c);
    void* moved = fake_malloc(100);
    moved = fake_realloc(moved, 300);     // a free of 100 and a new block of 300
    end(fc);
    fake_free(in_a);
    end(fa);
    p().disable_span("s");

    EXPECT_EQ(of("s", "a"), (Figures{40, 40, 0, 40, 1}));
    EXPECT_EQ(of("s", "a~b"), (Figures{164, 164, 0, 164, 2}));
    EXPECT_EQ(of("s", "a~c"), (Figures{400, 100, 300, 400, 2}));
    EXPECT_FALSE(fake_heap().installed);

    // A free larger than what the path holds leaves current at 0 and counts
    // in full; the block made in c is still live and is charged to c.
    p().enable_span("s", MEM);
    fake_free(moved);
    p().disable_span("s");
    EXPECT_EQ(of("s", "a~c"), (Figures{400, 400, 0, 400, 2}));
}

TEST_F(MemoryTrackingTest, EverySpanWithAFrameIsChargedAndASpanWithoutOneIsNot) {
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    p().enable_span("outer", MEM);
    FakeFrame* fa = call(a);
    p().enable_span("inner", MEM);  // open, no frame yet
    fake_free(fake_malloc(10));     // outer only
    FakeFrame* fb = call(b);
    void* both = fake_malloc(30);   // one aggregate of each span
    end(fb);
    end(fa);
    fake_free(both);
    // Outside every frame: kept nowhere, queued nowhere.
    void* nowhere = fake_malloc(1000);
    EXPECT_EQ(stats().live_allocations, 0u);
    p().disable_span("inner");
    // One memory span left: the same call path is charged to it alone.
    fa = call(a);
    fb = call(b);
    fake_free(fake_malloc(5));
    end(fb);
    end(fa);
    p().disable_span("outer");
    fake_free(nowhere);

    EXPECT_EQ(of("outer", "a"), (Figures{10, 10, 0, 10, 1}));
    EXPECT_EQ(of("outer", "a~b"), (Figures{35, 35, 0, 30, 2}));
    EXPECT_EQ(of("inner", "b"), (Figures{30, 30, 0, 30, 1}));
}

TEST_F(MemoryTrackingTest, AttributionFollowsTheFiberCurrentAtTheLastCallBeginOrEnd) {
    auto* a = eng.fn("a");
    auto* in_fiber = eng.fn("in_fiber");
    ThreadCells& cells = thread_cells();
    p().enable_span("s", MEM);
    FakeFrame* fa = call(a);
    cells.current_fiber_id = 5;
    void* before_any_call = fake_malloc(8);  // a fiber switch alone changes nothing: charged to a
    FakeFrame* ff = call(in_fiber);
    void* in_f = fake_malloc(16);
    cells.current_fiber_id = 0;               // suspended
    void* still_f = fake_malloc(32);          // still charged to the fiber's frame
    end(fa);                                  // main's stack is now empty
    void* after = fake_malloc(64);            // charged nowhere
    cells.current_fiber_id = 5;
    end(ff);
    cells.current_fiber_id = 0;
    for (void* blk : {before_any_call, in_f, still_f, after}) fake_free(blk);
    p().disable_span("s");

    EXPECT_EQ(of("s", "a"), (Figures{8, 8, 0, 8, 1}));
    EXPECT_EQ(of("s", "in_fiber"), (Figures{48, 48, 0, 48, 2}));
}

TEST_F(MemoryTrackingTest, PendingFiguresStayBoundedInALoopWithoutCallsAndAddUpTheSame) {
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    p().enable_span("s", MEM);
    FakeFrame* fa = call(a);
    // String building: the block grows at every step; plus short-lived blocks.
    void* s = fake_malloc(32);
    uint64_t expect_alloc = 32, expect_freed = 0;
    for (uint64_t i = 1; i <= 100000; ++i) {
        void* t = fake_malloc(24);
        fake_free(t);
        const uint64_t old_size = 32 + (i - 1) * 8;
        s = fake_realloc(s, old_size + 8);
        expect_alloc += 24 + old_size + 8;
        expect_freed += 24 + old_size;
    }
    const auto st = stats();
    EXPECT_EQ(st.pending_sets, 1u);
    EXPECT_EQ(st.live_allocations, 1u);
    EXPECT_EQ(st.attribution_sets, 1u);

    // A call in between drains at its end; two attributions then wait.
    FakeFrame* fb = call(b);
    void* in_b = fake_malloc(50);
    void* in_a_again = nullptr;
    end(fb);  // drained, then charged to a again
    in_a_again = fake_malloc(70);
    fake_free(in_b);
    EXPECT_EQ(stats().pending_sets, 2u);
    fake_free(in_a_again);
    end(fa);
    p().disable_span("s");
    EXPECT_EQ(stats().pending_sets, 0u);

    // A batch counts all its allocations as live at once: the peak is every
    // byte allocated in the first batch, although short-lived blocks never
    // overlapped.
    const uint64_t a_alloc = expect_alloc + 70;
    const uint64_t a_freed = expect_freed + 70;
    EXPECT_EQ(of("s", "a"), (Figures{a_alloc, a_freed, a_alloc - a_freed, expect_alloc, 200002}));
    EXPECT_EQ(of("s", "a~b"), (Figures{50, 50, 0, 50, 1}));
}

// One set per aggregate however many there are: a frame that becomes the
// innermost again (after a callee returns, or on a later call of the same
// path) charges the set it had, also with far more paths than any small cache
// holds, and the figures of every path add up.
TEST_F(MemoryTrackingTest, EachPathKeepsOneSetAcrossManyPathsAndRevisits) {
    auto* outer = eng.fn("outer");
    std::vector<FakeFunction*> inner;
    for (int i = 0; i < 1000; ++i) inner.push_back(eng.fn("f" + std::to_string(i)));
    p().enable_span("s", MEM);
    FakeFrame* fo = call(outer);
    for (int round = 0; round < 2; ++round) {
        for (FakeFunction* fn : inner) {
            FakeFrame* f = call(fn);
            fake_free(fake_malloc(16));
            end(f);
            fake_free(fake_malloc(8));  // back in outer
        }
    }
    EXPECT_EQ(stats().attribution_sets, inner.size() + 1);
    end(fo);
    p().disable_span("s");
    EXPECT_EQ(of("s", "outer"), (Figures{16000, 16000, 0, 8, 2000}));
    EXPECT_EQ(of("s", "outer~f999"), (Figures{32, 32, 0, 16, 2}));
}

TEST_F(MemoryTrackingTest, AtTheLiveLimitNewBlocksChangeNoFigureUntilFreesMakeRoom) {
    auto* a = eng.fn("a");
    p().enable_span("s", MEM);
    FakeFrame* fa = call(a);
    std::vector<void*> blocks;
    blocks.reserve(memory_tracking::LIVE_ALLOCATION_LIMIT);
    for (size_t i = 0; i < memory_tracking::LIVE_ALLOCATION_LIMIT; ++i) blocks.push_back(fake_malloc(1));
    void* beyond = fake_malloc(1000);
    fake_free(beyond);
    EXPECT_EQ(stats().live_allocations, memory_tracking::LIVE_ALLOCATION_LIMIT);
    fake_free(blocks.back());
    blocks.pop_back();
    void* fits = fake_malloc(500);
    end(fa);
    const uint64_t n = memory_tracking::LIVE_ALLOCATION_LIMIT;
    EXPECT_EQ(of("s", "a"), (Figures{n + 500, 1, n - 1 + 500, n + 500, n + 1}));
    for (void* blk : blocks) fake_free(blk);
    fake_free(fits);
    p().disable_span("s");
    EXPECT_EQ(stats().live_allocations, 0u);
    EXPECT_EQ(of("s", "a").freed, n + 500);
}

TEST_F(MemoryTrackingTest, AReusedAddressIsChargedForItsNewBlockOnly) {
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    p().enable_span("s", MEM);
    FakeFrame* fa = call(a);
    void* blk = fake_malloc(10);
    end(fa);
    // Handed out again outside every frame (its free was not seen): its
    // release must not be charged to a.
    fake_malloc_at(blk, 20);
    fake_free(blk);
    FakeFrame* fb = call(b);
    fake_malloc_at(blk, 30);  // and again inside b, replacing nothing
    end(fb);
    fake_free(blk);
    p().disable_span("s");
    EXPECT_EQ(of("s", "a"), (Figures{10, 0, 10, 10, 1}));
    EXPECT_EQ(of("s", "b"), (Figures{30, 30, 0, 30, 1}));
}

TEST_F(MemoryTrackingTest, HandlersAreOnExactlyWhileASpanHoldsMemoryTrackingAndOffAfterReset) {
    auto* a = eng.fn("a");
    const uint64_t installs = fake_heap().installs;
    p().enable_span("m1", MEM);
    p().enable_span("m2", MEM);
    EXPECT_EQ(fake_heap().installs, installs + 1);  // not installed again
    p().disable_span("m1");
    EXPECT_TRUE(fake_heap().installed);
    FakeFrame* fa = call(a);
    p().disable_span("m2");  // drains: keeps the handlers until its frame ends
    EXPECT_TRUE(fake_heap().installed);
    end(fa);
    EXPECT_FALSE(fake_heap().installed);

    // Reset takes them off with spans still open and forgets every block.
    p().enable_span("m", MEM);
    fa = call(a);
    void* before = fake_malloc(100);
    EXPECT_EQ(stats().live_allocations, 1u);
    methods::reset_thread();
    EXPECT_FALSE(fake_heap().installed);
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 0u);
    EXPECT_EQ(stats().live_allocations, 0u);
    EXPECT_EQ(stats().pending_sets, 0u);
    EXPECT_EQ(stats().attribution_sets, 0u);

    p().enable_span("m", MEM);
    fa = call(a);
    fake_free(before);  // allocated before the reset: changes nothing
    end(fa);
    p().disable_span("m");
    EXPECT_EQ(of("m", "a"), (Figures{0, 0, 0, 0, 0}));
}

TEST_F(MemoryTrackingTest, FiguresSaturate) {
    SymbolAgg agg;
    agg.record_allocs(~0ULL - 5, 1);
    agg.record_allocs(10, ~0ULL);
    EXPECT_EQ(agg.allocated_bytes, ~0ULL);
    EXPECT_EQ(agg.current_bytes, ~0ULL);
    EXPECT_EQ(agg.peak_bytes, ~0ULL);
    EXPECT_EQ(agg.allocation_count, ~0ULL);
    agg.record_free(~0ULL);
    agg.record_free(1);
    EXPECT_EQ(agg.current_bytes, 0u);
    EXPECT_EQ(agg.freed_bytes, ~0ULL);
}
