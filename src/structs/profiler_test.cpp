/*
 * Drives the calling thread's profiler with frames from a fake engine and checks spans,
 * aggregates, flags and counters along the way. A test opens spans by name, begins and ends frames
 * through symbol_begin and symbol_end, then looks results up by span name and a path such as
 * "main~a". A span records only calls begun while it is open, and one disabled with frames left on
 * its stacks drains until they end. The state belongs to the thread, with span counts mirrored in
 * gates that other threads see too, so the fixture resets it around each test. One test uses a
 * second thread and one a forked child.
 */
#include "structs/profiler.h"

#include <gtest/gtest.h>
#include <mimalloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <string>
#include <vector>

#include "common/thread_cells.h"
#include "interning/string_pool.h"
#include "methods/callvane_reset.h"
#include "monitor/monitor.h"
#include "testing/fake_engine.h"
#include "zend/memory_tracking.h"

using namespace callvane;
using callvane::testing::call_of;
using callvane::testing::fake_engine_stats;
using callvane::testing::FakeEngine;
using callvane::testing::FakeFrame;
using callvane::testing::FakeFunction;

namespace {

constexpr uint64_t PRECISE_WALL = CallvaneFeatureFlags::PRECISE_CLOCK | CallvaneFeatureFlags::WALL_TIME;

// The profiler hangs off the thread, not the fixture, so it outlives each test. Without the resets
// on both sides, span flags, function ids and containers of one test would show up in the next,
// and expected ids such as 1 for the first function would no longer hold.
class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override { methods::reset_thread(); }
    void TearDown() override { methods::reset_thread(); }

    ThreadProfiler& p() { return thread_profiler(); }
    void begin(const FakeFrame* f) { profiler::symbol_begin(call_of(*f)); }
    // Takes the very frame that call() returned. Because call() makes a new frame each time,
    // calling it twice for one function gives two nested frames, which have to be ended innermost
    // first.
    void end(const FakeFrame* f) { profiler::symbol_end(f, nullptr); }
    // A call: a fresh frame of the function, begun; ended by end().
    FakeFrame* call(const FakeFunction* fn) {
        FakeFrame* f = eng.frame(fn);
        begin(f);
        return f;
    }

    // A missing span is reported as a failure, but the caller still gets a usable reference to an
    // empty container, so agg() then returns null and names() an empty list. EXPECT is needed here
    // because the ASSERT macros do a plain return and can't be used in a function that returns a
    // value.
    const SpanContainer& span(std::string_view name) {
        const SpanContainer* c = p().container(name);
        EXPECT_NE(c, nullptr) << name;
        static const SpanContainer empty(0);
        return c ? *c : empty;
    }
    // The aggregate of a span whose path names are `path` ("main~a~b"); null when none.
    const SymbolAgg* agg(std::string_view span_name, std::string_view path) {
        const SpanContainer& c = span(span_name);
        for (const SymbolAgg& a : c.aggregates()) {
            if (a.get_name(c, func_name_pool()) == path) return &a;
        }
        return nullptr;
    }
    // Keeps the order of the aggregates, which is the order in which paths were first begun, not
    // ended. Callers compare the whole list, so both a stray path and a changed order fail.
    std::vector<std::string> names(std::string_view span_name) {
        const SpanContainer& c = span(span_name);
        std::vector<std::string> out;
        for (const SymbolAgg& a : c.aggregates()) out.emplace_back(a.get_name(c, func_name_pool()));
        return out;
    }

    FakeEngine eng;
};

}  // namespace

TEST_F(ProfilerTest, EffectiveFlagsAreFixedAtTheFirstEnableAfterAReset) {
    struct Case {
        uint64_t requested, effective;
        bool cpu, precise, detail;
    };
    // A request of 0 stands for every bit of the 0x7fffff mask except bit 0, the precise clock.
    // Other requests are cut to the mask: 0x800000 lies just above it and becomes 0, which is then
    // not widened to the default, and 0x800 | 0x100000000 keeps only 0x800.
    const Case cases[] = {
        {0, 0x7ffffe, true, false, true},
        {~0ULL, 0x7fffff, true, true, true},  // -1 from PHP
        {0x800000, 0, false, false, false},
        {0x1, 0x1, false, true, false},
        {0x1000, 0x1000, false, false, false},  // MONGODB alone: no call detail
        {0x800 | 0x100000000ULL, 0x800, false, false, true},
    };
    for (const Case& c : cases) {
        SpanContainer sc(c.requested);
        EXPECT_EQ(sc.flags(), c.effective) << std::hex << c.requested;
        EXPECT_EQ(sc.track_cpu(), c.cpu) << std::hex << c.requested;
        EXPECT_EQ(sc.precise_clock(), c.precise) << std::hex << c.requested;
        EXPECT_EQ(sc.call_detail(), c.detail) << std::hex << c.requested;
    }

    // No frame is open, so the disable closes the span at once. The container stays under its name
    // with flags 4, and the second enable reuses it, ignoring the 8.
    p().enable_span("s", 4);
    p().disable_span("s");
    p().enable_span("s", 8);
    EXPECT_EQ(span("s").flags(), 4u);
    p().enable_span("t", 0);
    EXPECT_EQ(p().stored_flags_union(), 0x7ffffeu);
    p().disable_span("t");
    p().disable_span("s");
    EXPECT_EQ(p().stored_flags_union(), 0x7ffffeu);  // closed spans count too
    // Unlike the stored union, the combined flags cover open spans only, so they fall to 0 when
    // the last one closes.
    EXPECT_EQ(p().combined_flags(), 0u);
    EXPECT_EQ(thread_cells().active_feature_flags, 0u);

    // A reset drops the containers and with them the remembered flags, so the same name can now
    // take 8.
    methods::reset_thread();
    EXPECT_EQ(p().stored_flags_union(), 0u);
    p().enable_span("s", 8);
    EXPECT_EQ(span("s").flags(), 8u);
}

TEST_F(ProfilerTest, CombinedFlagsGatesAndSingleSpanFollowTheOpenSpans) {
    p().enable_span("a", 0x2);
    EXPECT_EQ(callvane_active_spans, 1u);
    // single_span() gives a container only while exactly one span is open; with none or several
    // there is no single answer, and it is null for the two spans below.
    EXPECT_EQ(p().single_span(), p().container(std::string_view("a")));
    p().enable_span("b", 0x4);
    p().enable_span("b", 0x8);  // already open: nothing changes
    // 0x2 from "a" and 0x4 from "b" make 0x6. The 0x8 of the repeated enable must not leak in,
    // neither here nor in the thread's cell that mirrors the value.
    EXPECT_EQ(p().combined_flags(), 0x6u);
    EXPECT_EQ(thread_cells().active_feature_flags, 0x6u);
    EXPECT_EQ(callvane_active_spans, 2u);
    EXPECT_EQ(p().single_span(), nullptr);
    p().disable_span("a");
    EXPECT_EQ(p().single_span(), p().container(std::string_view("b")));
    EXPECT_EQ(p().combined_flags(), 0x4u);
    p().disable_span("b");
    // Disabling a name that was never enabled has to leave the counters alone; an unsigned count
    // lowered below 0 would wrap to a huge value and keep the gate open.
    p().disable_span("never");
    EXPECT_EQ(callvane_active_spans, 0u);
    EXPECT_EQ(callvane_draining_spans, 0u);
}

TEST_F(ProfilerTest, CountsPathsWallTimeFileAndLineOfKnownCalls) {
    auto* main_fn = eng.user_fn("main", "/srv/index.php", 3);
    auto* a = eng.user_fn("a", "/srv/lib.php", 10, eng.cls("Lib"));
    auto* b = eng.fn("usleep");
    p().enable_span("s", PRECISE_WALL);

    auto* m = call(main_fn);
    auto* fa = call(a);
    for (int i = 0; i < 2; ++i) {
        auto* fb = call(b);
        usleep(2000);
        end(fb);
    }
    end(fa);
    end(m);

    // Three paths for four calls: both usleep calls have the same parent path and share one
    // aggregate. The class name is part of the display name, hence "Lib::a".
    EXPECT_EQ(names("s"), (std::vector<std::string>{"main", "main~Lib::a", "main~Lib::a~usleep"}));
    const SymbolAgg* root = agg("s", "main");
    const SymbolAgg* leaf = agg("s", "main~Lib::a~usleep");
    ASSERT_TRUE(root && leaf);
    EXPECT_EQ(root->count, 1u);
    EXPECT_EQ(leaf->count, 2u);
    // Each sleep lasts at least 2 ms, so the minimum is 2,000,000 ns or more and the total of the
    // two 4,000,000 or more. Only lower bounds are checked, since a sleep may run longer than
    // asked.
    EXPECT_GE(leaf->wall_min_ns, 2000000u);
    EXPECT_GE(leaf->wall_total_ns, 4000000u);
    EXPECT_GE(root->wall_total_ns, leaf->wall_total_ns);
    EXPECT_EQ(leaf->cpu_total_ns, 0u);  // no CPU_TIME
    // The minimum starts at the largest value so that the first sample always replaces it. Still
    // finding it there shows that no CPU sample was taken, as opposed to one that measured 0.
    EXPECT_EQ(leaf->cpu_min_ns, ~0ULL);
    ASSERT_TRUE(root->file);
    EXPECT_EQ(*root->file, "/srv/index.php");
    EXPECT_EQ(root->line, 3u);
    EXPECT_FALSE(leaf->file);
    EXPECT_FALSE(leaf->line);
    // Interned: one shared copy per file name.
    EXPECT_EQ(root->file.get(), string_pool::intern(std::string_view("/srv/index.php")).get());

    // Keys are the path hashes of the ids.
    EXPECT_EQ(root->key, child_path_hash(0, 1));
    // Ids are given out in order of first begin: "main" is 1 and "Lib::a" is 2. A key is chained
    // from the parent's key and the own id, with 0 as the parent of a root call.
    EXPECT_EQ(agg("s", "main~Lib::a")->key, child_path_hash(child_path_hash(0, 1), 2));
}

// Direct recursion puts the same function on the stack twice, so the function alone can't tell
// which call ended. The inner end has to go to "f~f" and leave the outer frame open.
TEST_F(ProfilerTest, NestedCallsOfOneFunctionEndInnerFirstIntoTheirOwnPaths) {
    auto* f = eng.fn("f");
    p().enable_span("s", PRECISE_WALL);
    auto* outer = call(f);
    auto* inner = call(f);
    usleep(1000);
    end(inner);
    EXPECT_EQ(agg("s", "f~f")->count, 1u);
    EXPECT_EQ(agg("s", "f")->count, 0u);  // exists since its begin, not ended yet
    end(outer);
    EXPECT_EQ(agg("s", "f")->count, 1u);
    EXPECT_GE(agg("s", "f")->wall_total_ns, agg("s", "f~f")->wall_total_ns);
}

TEST_F(ProfilerTest, CpuTimeIsMeasuredOnlyWithCpuTime) {
    auto* f = eng.fn("work");
    p().enable_span("cpu", CallvaneFeatureFlags::CPU_TIME);
    p().enable_span("wall", CallvaneFeatureFlags::WALL_TIME);
    auto* fr = call(f);
    // The volatile sink keeps the loop from being optimized away, so that there is CPU time to
    // measure. Sleeping instead would use almost none.
    volatile uint64_t sink = 0;
    for (int i = 0; i < 3000000; ++i) sink = sink + static_cast<uint64_t>(i);
    end(fr);
    EXPECT_GT(agg("cpu", "work")->cpu_total_ns, 0u);
    // After a single call the minimum and the total come from the same sample and must be equal.
    EXPECT_EQ(agg("cpu", "work")->cpu_min_ns, agg("cpu", "work")->cpu_total_ns);
    EXPECT_EQ(agg("wall", "work")->cpu_total_ns, 0u);
    EXPECT_EQ(agg("wall", "work")->count, 1u);
}

// The span has no frame for "outer", so the end of "outer" must find nothing to close. The path is
// "inner" and not "outer~inner" because a span knows only the calls begun after it opened.
TEST_F(ProfilerTest, SpanOpenedInsideARunningFunctionIgnoresTheEndsOfItsCallers) {
    auto* outer_fn = eng.fn("outer");
    auto* inner_fn = eng.fn("inner");
    auto* outer = call(outer_fn);  // no span yet: not recorded
    p().enable_span("s", PRECISE_WALL);
    auto* inner = call(inner_fn);
    end(inner);
    end(outer);
    EXPECT_EQ(names("s"), std::vector<std::string>{"inner"});
    EXPECT_EQ(agg("s", "inner")->count, 1u);
    EXPECT_FALSE(span("s").has_open_frames());
}

TEST_F(ProfilerTest, DrainingSpanClosesOnlyItsOwnFramesAndFinishesAtTheLastOne) {
    // function a() { callvane_disable('s'); b(); usleep(5000); }
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    p().enable_span("s", PRECISE_WALL);
    auto* fa = call(a);
    // The frame of "a" is still open in the span, so disabling moves it from open to draining
    // instead of finishing it. The active count drops right away, which keeps new calls out.
    p().disable_span("s");
    EXPECT_TRUE(p().is_draining("s"));
    EXPECT_EQ(callvane_active_spans, 0u);
    EXPECT_EQ(callvane_draining_spans, 1u);
    EXPECT_TRUE(p().trace_end());  // the trace ended with the last open span

    auto* fb = call(b);  // draining spans take no new frames
    end(fb);             // ... and b's end must not close a's frame
    EXPECT_TRUE(p().is_draining("s"));
    EXPECT_EQ(agg("s", "a")->count, 0u);
    usleep(5000);
    end(fa);

    EXPECT_EQ(names("s"), std::vector<std::string>{"a"});
    EXPECT_EQ(agg("s", "a")->count, 1u);
    // The sleep took place after the disable, so 5 ms in the total proves that a draining span
    // goes on measuring the frames it holds until they really end.
    EXPECT_GE(agg("s", "a")->wall_total_ns, 5000000u);
    EXPECT_FALSE(p().is_draining("s"));
    EXPECT_EQ(callvane_draining_spans, 0u);
    EXPECT_TRUE(p().draining_spans().empty());
}

// Spans opened at different depths hold different frames: "s1" has a and b, while "s2" and "s3"
// have only b. The end of b therefore empties two of them in one pass, and removing those from the
// draining list must not skip or drop the third.
TEST_F(ProfilerTest, TwoDrainingSpansFinishAtOneEndWhileAThirdKeepsDraining) {
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    p().enable_span("s1", 0x2);
    auto* fa = call(a);
    p().enable_span("s2", 0x2);
    p().enable_span("s3", 0x2);
    auto* fb = call(b);
    p().disable_span("s1");
    p().disable_span("s2");
    p().disable_span("s3");
    p().disable_span("s2");  // listed once
    EXPECT_EQ(p().draining_spans().size(), 3u);
    EXPECT_EQ(callvane_draining_spans, 3u);

    end(fb);
    EXPECT_EQ(p().draining_spans().size(), 1u);
    EXPECT_TRUE(p().is_draining("s1"));
    EXPECT_EQ(callvane_draining_spans, 1u);
    EXPECT_EQ(agg("s2", "b")->count, 1u);
    EXPECT_EQ(agg("s3", "b")->count, 1u);
    EXPECT_EQ(agg("s1", "a~b")->count, 1u);

    end(fa);
    EXPECT_EQ(callvane_draining_spans, 0u);
    EXPECT_EQ(agg("s1", "a")->count, 1u);
    // Containers stay until reset.
    EXPECT_EQ(p().containers().size(), 3u);
}

// Reopening goes back to the same container: the frame of "a" is still on its stack, so the next
// call becomes "a~b". The request of 0 is ignored, since the flags were fixed at the first enable,
// and the span's hold on memory tracking carries on.
TEST_F(ProfilerTest, EnablingADrainingSpanReopensItWithItsFrames) {
    auto* a = eng.fn("a");
    auto* b = eng.fn("b");
    p().enable_span("s", CallvaneFeatureFlags::MEMORY);
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 1u);
    auto* fa = call(a);
    p().disable_span("s");
    EXPECT_EQ(p().memory_span_count(), 1u);  // kept while draining
    p().enable_span("s", 0);
    EXPECT_FALSE(p().is_draining("s"));
    EXPECT_EQ(p().memory_span_count(), 1u);  // not taken twice
    auto* fb = call(b);
    end(fb);
    end(fa);
    EXPECT_EQ(agg("s", "a~b")->count, 1u);
    EXPECT_EQ(agg("s", "a")->count, 1u);
    // Both frames have ended, so this disable finishes the span at once and gives up the hold on
    // memory tracking without draining.
    p().disable_span("s");
    EXPECT_EQ(p().memory_span_count(), 0u);
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 0u);
}

TEST_F(ProfilerTest, MemoryTrackingIsHeldOncePerThreadAndReleasedByTheLastSpan) {
    auto* a = eng.fn("a");
    p().enable_span("m1", CallvaneFeatureFlags::MEMORY);
    p().enable_span("plain", 0x2);
    p().enable_span("m2", CallvaneFeatureFlags::MEMORY | 0x2);
    // Two counts at different levels: the shared user count goes up by one for the whole thread,
    // while the profiler counts its own memory spans, here two. "plain" lacks the flag and is in
    // neither.
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 1u);
    EXPECT_EQ(p().memory_span_count(), 2u);
    ASSERT_EQ(p().memory_span_names().size(), 2u);
    EXPECT_EQ(*p().memory_span_names()[0], "m1");
    EXPECT_EQ(*p().memory_span_names()[1], "m2");

    auto* fa = call(a);
    p().disable_span("m1");  // drains: still holds memory tracking
    p().disable_span("m2");
    EXPECT_EQ(p().memory_span_count(), 2u);
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 1u);
    end(fa);  // both finish draining
    EXPECT_EQ(p().memory_span_count(), 0u);
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 0u);
    EXPECT_TRUE(p().memory_span_names().empty());
}

TEST_F(ProfilerTest, TracesEndWithTheLastOpenSpanAndStartAgainWithoutAReset) {
    auto* a = eng.fn("a");
    p().enable_span("s", 0x2);
    // Plain auto makes a copy, so the old start can still be compared after the second trace has
    // overwritten the profiler's own value.
    const auto first_start = p().trace_start();
    ASSERT_TRUE(first_start);
    EXPECT_FALSE(p().trace_end());
    p().enable_span("t", 0x2);
    p().disable_span("s");
    EXPECT_FALSE(p().trace_end());  // "t" is still open
    end(call(a));
    p().disable_span("t");
    ASSERT_TRUE(p().trace_end());
    EXPECT_GE(*p().trace_end(), *first_start);
    EXPECT_FALSE(p().has_retention_worker());

    // The pause puts time between the two starts, so that the strict comparison below can't meet
    // two equal clock readings.
    usleep(2000);
    p().enable_span("s", 0x2);
    ASSERT_TRUE(p().trace_start());
    EXPECT_GT(*p().trace_start(), *first_start);
    EXPECT_FALSE(p().trace_end());
    end(call(a));
    // The aggregates of the earlier trace stay with their containers.
    EXPECT_EQ(agg("t", "a")->count, 1u);
    // The count is 1, not 2: "s" was already closed when "a" ran in the first trace, so only the
    // call of the second trace counts here. That first call went to "t".
    EXPECT_EQ(agg("s", "a")->count, 1u);
    p().disable_span("s");
}

TEST_F(ProfilerTest, FibersHaveTheirOwnStacksThatGoAwayWhenEmpty) {
    auto* main_fn = eng.fn("main");
    auto* start_fn = eng.fn("Fiber::start");
    auto* body = eng.fn("body");
    auto* leaf = eng.fn("leaf");
    ThreadCells& cells = thread_cells();
    p().enable_span("s", 0x2);

    auto* m = call(main_fn);
    auto* st = call(start_fn);
    // This cell selects the stack that begin and end work on, with 0 for the main context. The
    // test sets it by hand where a real engine would switch fibers.
    cells.current_fiber_id = 7;  // the fiber runs
    auto* fbody = call(body);
    auto* fleaf = call(leaf);
    EXPECT_TRUE(span("s").has_fiber_map());
    EXPECT_EQ(span("s").fiber_count(), 1u);
    // Ids follow the first begins: main 1, Fiber::start 2, body 3, leaf 4. So leaf is on top of
    // fiber 7, while the main context still has Fiber::start on top.
    EXPECT_EQ(span("s").top_frame(7)->func_id, 4u);
    EXPECT_EQ(span("s").top_frame(0)->func_id, 2u);  // main context untouched
    cells.current_fiber_id = 0;  // suspended back into main
    // Fiber::start ends while body and leaf are still open in the suspended fiber. With one common
    // stack this end would meet leaf on top; with separate stacks each side unwinds on its own.
    end(st);
    cells.current_fiber_id = 7;  // resumed
    end(fleaf);
    end(fbody);
    EXPECT_EQ(span("s").fiber_count(), 0u);  // the fiber's stack is gone
    EXPECT_TRUE(span("s").has_fiber_map());
    EXPECT_TRUE(span("s").has_open_frames());  // main is still open
    cells.current_fiber_id = 0;
    end(m);
    EXPECT_FALSE(span("s").has_open_frames());

    // The first call in a fiber starts from parent hash 0, like a root call.
    EXPECT_EQ(names("s"), (std::vector<std::string>{"main", "main~Fiber::start", "body", "body~leaf"}));
    EXPECT_EQ(agg("s", "body")->key, child_path_hash(0, 3));
    EXPECT_EQ(agg("s", "body")->count, 1u);
    EXPECT_EQ(agg("s", "main~Fiber::start")->count, 1u);
}

// Whether a span has finished depends on all its stacks, not only the current one. Main is empty
// when the span is disabled, yet the frame in fiber 3 must keep it draining, and only an end made
// with fiber 3 current can finish it.
TEST_F(ProfilerTest, DrainingSpanWhoseLastFramesAreInAFiberFinishesThere) {
    auto* f = eng.fn("f");
    ThreadCells& cells = thread_cells();
    p().enable_span("s", 0x2);
    cells.current_fiber_id = 3;
    auto* fr = call(f);
    cells.current_fiber_id = 0;
    p().disable_span("s");
    EXPECT_TRUE(p().is_draining("s"));
    end(eng.frame(f));  // an end on main finds nothing
    EXPECT_TRUE(p().is_draining("s"));
    cells.current_fiber_id = 3;
    end(fr);
    EXPECT_FALSE(p().is_draining("s"));
    EXPECT_EQ(agg("s", "f")->count, 1u);
}

TEST_F(ProfilerTest, FrameMetadataMergesIntoItsAggregateAtTheEnd) {
    auto* q = eng.fn("PDO::query");
    p().enable_span("s", 0x2);
    for (const char* value : {"SELECT 1", "SELECT 2"}) {
        auto* fr = call(q);
        // Metadata is attached to the open frame at the top of the main stack, so it has to be set
        // between begin and end. The reference is used only until end() takes that frame off the
        // stack.
        Symbol& top = p().container(std::string_view("s"))->stack_for(0).back();
        top.set_meta_fixed("source", "pdo");
        top.set_meta_owned("query", String(value));
        end(fr);
    }
    const SymbolAgg* a = agg("s", "PDO::query");
    ASSERT_TRUE(a && a->meta);
    EXPECT_EQ(a->count, 2u);
    // Two calls with two keys each leave two entries, not four, because the merge goes by key.
    EXPECT_EQ(a->meta->size(), 2u);
    EXPECT_EQ(a->meta->at("query").view(), "SELECT 2");  // newer value wins
    EXPECT_EQ(a->meta->at("source").view(), "pdo");
}

// Classification happens once per function record and counting once per call, however many spans
// are open. Three __get calls seen by two spans give 3, not 6. The all-lowercase "__tostring"
// isn't recognized, but it is cached too, so it isn't looked at again on each call.
TEST_F(ProfilerTest, MagicMethodsAreClassifiedOnceAndCountedOncePerCall) {
    auto* cls = eng.cls("Model");
    auto* get = eng.fn("__get", cls);
    auto* plain = eng.fn("save", cls);
    auto* lower = eng.fn("__tostring", cls);
    p().enable_span("a", 0);  // ALL has MAGIC_METHODS
    p().enable_span("b", CallvaneFeatureFlags::MAGIC_METHODS);
    const uint64_t own_before = fake_engine_stats().own_name_calls;
    for (int i = 0; i < 3; ++i) {
        end(call(get));
        end(call(plain));
        end(call(lower));
    }
    EXPECT_EQ(p().runtime_events().magic_method_count(MagicMethodKind::Get), 3u);
    EXPECT_FALSE(p().runtime_events().magic_method_count(MagicMethodKind::ToString));
    // One name copy and cache entry per record whose name starts with "__";
    // "save" is told apart from its first bytes.
    EXPECT_EQ(fake_engine_stats().own_name_calls - own_before, 2u);
    EXPECT_EQ(p().magic_method_cache().size(), 2u);

    methods::reset_thread();
    p().enable_span("c", 0x2);  // no MAGIC_METHODS: nothing classified
    end(call(get));
    EXPECT_TRUE(p().runtime_events().is_empty());
    EXPECT_EQ(p().magic_method_cache().size(), 0u);
}

// The cache is looked up by record, but a hit counts only if the name string is still the same. Of
// the three calls on this one record, just the first may count: the second finds another name and
// the third no name at all.
TEST_F(ProfilerTest, MagicMethodCacheIsConfirmedByTheNameString) {
    auto* rec = eng.fn("__get", eng.cls("A"));
    p().enable_span("s", CallvaneFeatureFlags::MAGIC_METHODS);
    end(call(rec));
    rec->name = eng.str("run");  // another function at the freed record's address
    end(call(rec));
    rec->name = nullptr;
    end(call(rec));
    EXPECT_EQ(p().runtime_events().magic_method_count(MagicMethodKind::Get), 1u);
}

// The kind is kept per function record, not per function id: two records
// with one display name share an id but not their kind; a reset forgets the
// kinds with the ids.
TEST_F(ProfilerTest, MagicMethodKindBelongsToTheRecordNotToItsId) {
    auto* cls = eng.cls("A");
    auto* get = eng.fn("__get", cls);  // "A::__get"
    auto* same_name = eng.fn("A::__get");  // unscoped, the same display name
    p().enable_span("s", CallvaneFeatureFlags::MAGIC_METHODS);
    // The unscoped record goes first on purpose. If the kind were stored by id, its "not magic"
    // would also cover the real __get and the count would be 0; stored by record, the two __get
    // calls give 2.
    for (int i = 0; i < 2; ++i) {
        end(call(same_name));
        end(call(get));
        end(call(same_name));
    }
    EXPECT_EQ(p().func_id_cache().size(), 2u);
    // The pool already has one entry right after a reset, so a size of 2 means that a single id
    // was added.
    EXPECT_EQ(func_name_pool().size(), 2u);  // one id for both
    EXPECT_EQ(p().runtime_events().magic_method_count(MagicMethodKind::Get), 2u);

    methods::reset_thread();
    const uint64_t own_before = fake_engine_stats().own_name_calls;
    p().enable_span("s", CallvaneFeatureFlags::MAGIC_METHODS);
    end(call(get));
    end(call(get));
    EXPECT_EQ(fake_engine_stats().own_name_calls - own_before, 1u);  // classified again, once
    EXPECT_EQ(p().runtime_events().magic_method_count(MagicMethodKind::Get), 2u);
}

// While the guard is set, a begin only raises the counter and an end does nothing. One begin and
// two ends therefore add 1. Neither may clear the guard, which belongs to the code that set it,
// and the skipped end leaves the frame of "f" open for the real end later.
TEST_F(ProfilerTest, ReentrantCallsAreCountedAndOtherwiseIgnored) {
    auto* f = eng.fn("f");
    auto* g = eng.fn("curl_getinfo");
    p().enable_span("s", 0x2);
    auto* fr = call(f);
    ThreadCells& cells = thread_cells();
    const uint64_t fires = monitor::RECURSION_GUARD_FIRES.load();
    cells.in_profiler_hook = true;  // the profiler is at work and calls PHP
    auto* inner = call(g);
    end(inner);
    end(fr);  // an end while the guard is set does nothing either
    EXPECT_TRUE(cells.in_profiler_hook);
    EXPECT_EQ(monitor::RECURSION_GUARD_FIRES.load(), fires + 1);
    cells.in_profiler_hook = false;
    EXPECT_EQ(names("s"), std::vector<std::string>{"f"});
    EXPECT_EQ(agg("s", "f")->count, 0u);
    end(fr);
    EXPECT_EQ(agg("s", "f")->count, 1u);
    EXPECT_FALSE(cells.in_profiler_hook);
}

TEST_F(ProfilerTest, WithoutSpansBeginAndEndDoNothing) {
    auto* f = eng.fn("f");
    // The unchanged count shows that the check for open spans comes before the function name is
    // resolved, so calls without a span don't pay for building names.
    const uint64_t names_before = fake_engine_stats().display_name_calls;
    end(call(f));
    EXPECT_FALSE(thread_cells().in_profiler_hook);
    EXPECT_EQ(fake_engine_stats().display_name_calls, names_before);
    EXPECT_TRUE(p().containers().empty());
}

TEST_F(ProfilerTest, ResetEmptiesEverythingOfTheThread) {
    auto* f = eng.user_fn("__construct", "/srv/a.php", 4, eng.cls("A"));
    // All default flags, a scoped magic method, a file name, a memory span and a fiber together
    // fill the caches, pools and counters that the reset has to empty.
    p().enable_span("s", 0);
    p().enable_span("m", CallvaneFeatureFlags::MEMORY);
    thread_cells().current_fiber_id = 9;
    call(f);  // left open
    thread_cells().in_profiler_hook = true;  // stuck after a fatal error
    const uint64_t cache_resets = fake_engine_stats().string_cache_resets;

    methods::reset_thread();
    methods::reset_thread();  // twice is the same as once

    ThreadCells& cells = thread_cells();
    EXPECT_FALSE(cells.in_profiler_hook);
    EXPECT_EQ(cells.active_feature_flags, 0u);
    EXPECT_EQ(cells.current_fiber_id, 0u);
    EXPECT_EQ(callvane_active_spans, 0u);
    EXPECT_EQ(callvane_draining_spans, 0u);
    EXPECT_TRUE(p().containers().empty());
    EXPECT_TRUE(p().open_spans().empty());
    EXPECT_EQ(p().stored_flags_union(), 0u);
    EXPECT_FALSE(p().trace_start());
    EXPECT_TRUE(p().runtime_events().is_empty());
    EXPECT_EQ(p().memory_span_count(), 0u);
    EXPECT_EQ(memory_tracking::MEMORY_TRACKING_USERS.load(), 0u);
    EXPECT_EQ(p().func_id_cache().size(), 0u);
    EXPECT_EQ(p().magic_method_cache().size(), 0u);
    EXPECT_EQ(func_name_pool().size(), 1u);
    EXPECT_EQ(thread_string_pool().size(), 0u);
    // The string cache is reset on every call, even when nothing is left to clear, so two resets
    // add 2.
    EXPECT_EQ(fake_engine_stats().string_cache_resets, cache_resets + 2);

    // Ids restart at 1.
    p().enable_span("s", 0x2);
    auto* g = eng.fn("g");
    end(call(g));
    EXPECT_EQ(agg("s", "g")->func_id, 1u);
    EXPECT_EQ(agg("s", "g")->key, child_path_hash(0, 1));
}

TEST_F(ProfilerTest, DeepRecursionKeepsPathStorageLinear) {
    constexpr int DEPTH = 20000;
    auto* f = eng.fn("recurse");
    p().enable_span("s", 0x2);
    std::vector<FakeFrame*> frames;
    frames.reserve(DEPTH);
    // The frames are made before the first memory reading, so that their own size isn't counted as
    // growth of the path storage.
    for (int i = 0; i < DEPTH; ++i) frames.push_back(eng.frame(f));

    size_t commit_before = 0, ignore = 0;
    // The sixth output of mi_process_info is the memory currently committed; the others are not
    // needed and all go into one dummy variable.
    mi_process_info(&ignore, &ignore, &ignore, &ignore, &ignore, &commit_before, &ignore, &ignore);
    for (FakeFrame* fr : frames) begin(fr);
    // Counts down from DEPTH - 1 to 0, ending the innermost call first as a real unwind would.
    for (int i = DEPTH; i-- > 0;) end(frames[i]);
    size_t commit_after = 0;
    mi_process_info(&ignore, &ignore, &ignore, &ignore, &ignore, &commit_after, &ignore, &ignore);

    const SpanContainer& c = span("s");
    ASSERT_EQ(c.aggregates().size(), static_cast<size_t>(DEPTH));
    // Copied paths would take DEPTH^2 / 2 ids (800 MB); links take a few MB.
    const size_t grown = commit_after > commit_before ? commit_after - commit_before : 0;
    EXPECT_LT(grown, 64u << 20);

    Vector<uint32_t> path;
    // Each level of the recursion is a path of its own, so aggregate i is i + 1 calls deep. The
    // last one has 20000 ids, all of them 1 because there is only one function.
    c.path_of(static_cast<uint32_t>(DEPTH - 1), path);
    ASSERT_EQ(path.size(), static_cast<size_t>(DEPTH));
    for (uint32_t id : path) ASSERT_EQ(id, 1u);
    // The vector still holds 20000 ids from the call before. A size of 3 shows that path_of
    // replaces the contents and doesn't append.
    c.path_of(2, path);
    EXPECT_EQ(path.size(), 3u);
    EXPECT_EQ(c.aggregates()[2].get_name(c, func_name_pool()), "recurse~recurse~recurse");
    for (const SymbolAgg& a : c.aggregates()) ASSERT_EQ(a.count, 1u);
    // "recurse" and its separator take 8 characters, and the last name has no separator: 20000 * 8
    // - 1 = 159999.
    EXPECT_EQ(c.aggregates()[DEPTH - 1].get_name(c, func_name_pool()).size(), DEPTH * 8u - 1);
}

TEST_F(ProfilerTest, ThreadExitDestroysItsProfilerAndStopsItsWorker) {
    std::thread t([] {
        thread_profiler().enable_span("s", 0x2);  // a trace runs (with its retention worker) at exit
        EXPECT_NE(thread_cells().profiler, nullptr);
    });
    t.join();  // would hang if the worker were not stopped
    methods::reset_thread();  // the gates mirrored the other thread
    EXPECT_EQ(callvane_active_spans, 0u);
}

// After a fork the child has only the thread that called fork, while its copied memory still
// describes a running trace with a worker. Waiting for that worker in the child would never end,
// so the trace has to be closed there without it.
TEST_F(ProfilerTest, ForkedChildEndsAnInheritedTraceWithoutTouchingTheParentsWorker) {
    auto* f = eng.fn("f");
    p().enable_span("s", 0x2);
    auto* fr = call(f);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Failures recorded here would stay in the child's copy of the test state, so the result goes
    // back as the exit status, 0 or 3. _exit leaves without running exit handlers or flushing the
    // parent's buffered output a second time.
    if (child == 0) {
        alarm(10);  // a hang fails the test instead of blocking it
        end(fr);
        p().disable_span("s");
        (void)p().trace_histogram();
        const bool ok = p().trace_end().has_value() && !p().has_retention_worker() &&
                        agg("s", "f") && agg("s", "f")->count == 1;
        p().enable_span("t", 0x2);  // a new trace in the child
        p().disable_span("t");
        methods::reset_thread();
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // If the alarm fires, the child dies by a signal and has no exit status, so this has to be
    // checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child ended only its own copy of the frame. The parent's trace is untouched, and its
    // single end gives a count of 1.
    end(fr);
    p().disable_span("s");
    EXPECT_EQ(agg("s", "f")->count, 1u);
}

// Span bookkeeping costs the same per enable and disable however many spans
// are open, in any closing order; iteration keeps the enable order.
TEST_F(ProfilerTest, ManyOpenSpansCostLinearBookkeepingInAnyClosingOrder) {
    constexpr int N = 20000;
    auto name = [](int i) { return "s" + std::to_string(i); };
    enum Order { Nested, SameAsOpened, EvensThenOdds };
    for (Order order : {Nested, SameAsOpened, EvensThenOdds}) {
        methods::reset_thread();
        const uint64_t before = p().span_bookkeeping_steps();
        // Only the middle span has 0x4, so the combined flags must lose that bit exactly when this
        // span closes, in each of the three orders. A union that is only ever added to would keep
        // it.
        for (int i = 0; i < N; ++i) p().enable_span(name(i), i == N / 2 ? 0x4 | 0x2 : PRECISE_WALL);
        EXPECT_EQ(p().combined_flags(), PRECISE_WALL | 0x4);
        std::vector<int> closing;
        for (int i = 0; i < N; ++i) closing.push_back(order == Nested ? N - 1 - i : i);
        if (order == EvensThenOdds) {
            closing.clear();
            for (int i = 0; i < N; i += 2) closing.push_back(i);
            for (int i = 1; i < N; i += 2) closing.push_back(i);
        }
        for (size_t k = 0; k < closing.size(); ++k) {
            p().disable_span(name(closing[k]));
            if (closing[k] == N / 2) {
                EXPECT_EQ(p().combined_flags(), k + 1 < closing.size() ? PRECISE_WALL : 0u);
            }
            // Bounds the places held by the list to twice the number of open spans plus one, so
            // places left behind by closed spans can't pile up and slow down the walk.
            ASSERT_LE(p().open_spans().places(), 2 * p().open_spans().size() + 1);
            if (k == closing.size() / 2 + 1) {
                // The spans still open are walked in enable order.
                std::vector<int> open;
                // Drops the leading "s" and reads the number back; as the names were enabled in
                // rising order, sorted numbers mean enable order.
                p().open_spans().for_each([&](const SpanEntry& e) { open.push_back(std::stoi(std::string(e.name->data() + 1, e.name->size() - 1))); });
                ASSERT_EQ(open.size(), p().open_span_count());
                EXPECT_TRUE(std::is_sorted(open.begin(), open.end()));
                // A call lands in every open span and in no closed one.
                auto* f = eng.fn("f");
                end(call(f));
                EXPECT_EQ(agg(name(open.front()), "f")->count, 1u);
                // The container of a closed span stays until the reset, so the lookup finds the
                // span, and null really means that the call did not reach it.
                EXPECT_EQ(agg(name(closing[0]), "f"), nullptr);
            }
        }
        EXPECT_EQ(p().open_span_count(), 0u);
        EXPECT_EQ(p().combined_flags(), 0u);
        const uint64_t steps = p().span_bookkeeping_steps() - before;
        // Counts steps rather than time, so the speed of the machine doesn't matter. The limit is
        // 64 * 20000 = 1,280,000 for 40,000 operations; scanning all open spans on each one would
        // take hundreds of millions.
        EXPECT_LE(steps, 64u * N) << "order " << order;
    }
}

// The memory span list changes in place in any closing order; spans that
// drain all at one call end finish in one pass.
TEST_F(ProfilerTest, ManyMemorySpansAndDrainingSpansCostLinearBookkeeping) {
    constexpr int N = 5000;
    auto name = [](int i) { return "m" + std::to_string(i); };
    // Removing a span may change the order of the list, so the checks compare sorted copies.
    auto sorted_names = [&] {
        std::vector<std::string> v;
        for (const SharedStr& m : p().memory_span_names()) v.emplace_back(*m);
        std::sort(v.begin(), v.end());
        return v;
    };
    const uint64_t first = p().span_bookkeeping_steps();
    for (int i = 0; i < N; ++i) p().enable_span(name(i), 0x8 | 0x2);
    for (int i = 0; i < N; i += 2) p().disable_span(name(i));  // out of nesting order
    for (int i = 1; i < N; i += 2) p().disable_span(name(i));
    EXPECT_TRUE(p().memory_span_names().empty());
    EXPECT_EQ(p().memory_span_count(), 0u);
    EXPECT_LE(p().span_bookkeeping_steps() - first, 64u * N);

    // Without this reset the even names would keep the 0x8 of the first round, and the list below
    // would hold 5000 spans instead of 2500.
    methods::reset_thread();  // (the flags stay with a name until a reset)
    const uint64_t before = p().span_bookkeeping_steps();
    for (int i = 0; i < N; ++i) p().enable_span(name(i), i % 2 ? 0x8 | 0x2 : 0x2);
    ASSERT_EQ(p().memory_span_names().size(), static_cast<size_t>(N / 2));
    auto* f = eng.fn("f");
    // One frame, begun while all spans are open, lies on every span's stack. That makes each
    // disable below start a drain, and lets the single end finish all 5000.
    FakeFrame* fr = call(f);
    for (int i = N - 1; i >= 0; --i) p().disable_span(name(i));  // all drain
    EXPECT_EQ(p().draining_spans().size(), static_cast<size_t>(N));
    EXPECT_EQ(p().memory_span_names().size(), static_cast<size_t>(N / 2));
    EXPECT_EQ(p().memory_span_count(), static_cast<uint64_t>(N / 2));
    end(fr);  // every span finishes draining
    EXPECT_TRUE(p().draining_spans().empty());
    EXPECT_EQ(callvane_draining_spans, 0u);
    EXPECT_TRUE(p().memory_span_names().empty());
    EXPECT_EQ(p().memory_span_count(), 0u);
    EXPECT_EQ(agg(name(N - 1), "f")->count, 1u);
    EXPECT_LE(p().span_bookkeeping_steps() - before, 64u * N);

    // Out of order, the list is rebuilt and stays right.
    p().enable_span("a", 0x8);
    p().enable_span("b", 0x2);
    p().enable_span("c", 0x8);
    p().disable_span("a");
    EXPECT_EQ(sorted_names(), (std::vector<std::string>{"c"}));
    p().enable_span("a", 0x8);
    EXPECT_EQ(sorted_names(), (std::vector<std::string>{"a", "c"}));

    // Whatever the order of enables, disables and call ends, the list holds
    // exactly the open and draining memory spans, each once, and the
    // containers beside it match.
    methods::reset_thread();
    // A fixed seed makes every run take the same steps, so the step number in a failure leads back
    // to the same state. Unsigned arithmetic wraps by definition, and the upper bits are used
    // because the low bits of such a generator repeat quickly. The first draw is 54236 % 12 = 8, a
    // disable.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 12; };
    std::vector<FakeFrame*> frames;
    for (int step = 0; step < 3000; ++step) {
        const uint32_t r = next(), k = next();
        const std::string n = "x" + std::to_string(k);
        if (r < 5) {
            // The flags depend only on the name: x0, x3, x6 and x9 are plain and the other eight
            // track memory. A repeated enable thus never asks for flags other than those fixed at
            // the first one.
            p().enable_span(n, k % 3 ? 0x8 : 0x2);
        } else if (r < 9) {
            p().disable_span(n);
        } else if (r < 11 || frames.empty()) {
            if (frames.size() < 6) frames.push_back(call(f));
        } else {
            end(frames.back());
            frames.pop_back();
        }
        // Rebuilds the expected list from the open and draining spans after every step. A span
        // that stood in both would appear twice here and fail the comparison, as would one missing
        // from the memory list.
        std::vector<std::string> want;
        auto note = [&](const SpanEntry& e) {
            if (e.container->flags() & 0x8) want.emplace_back(*e.name);
        };
        p().open_spans().for_each(note);
        p().draining_spans().for_each(note);
        std::sort(want.begin(), want.end());
        ASSERT_EQ(sorted_names(), want) << "step " << step;
        ASSERT_EQ(p().memory_span_count(), want.size()) << "step " << step;
        ASSERT_EQ(p().memory_span_containers().size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // Names and containers are two lists kept in parallel, so a removal has to move the
            // same index in both. Equal sizes alone would not reveal a mismatch.
            ASSERT_EQ(p().memory_span_containers()[i], p().container(p().memory_span_names()[i])) << "step " << step;
        }
        ASSERT_TRUE(memory_tracking::attribution_matches(p())) << "step " << step;
    }
    while (!frames.empty()) {
        end(frames.back());
        frames.pop_back();
    }
}
