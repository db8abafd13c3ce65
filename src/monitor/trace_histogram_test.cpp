#include "monitor/trace_histogram.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "monitor/monitor.h"
#include "testing/wait.h"

namespace callvane::trace_histogram {
namespace {

using callvane::testing::wait_until;

SystemStatSnapshot sample(uint32_t t, uint32_t marker = 0) {
    SystemStatSnapshot s;
    s.t_ms = t;
    s.system_cpu = marker;
    return s;
}

Vector<uint32_t> times(const TraceHistogram& h) {
    Vector<uint32_t> out;
    for (const auto& s : copy_samples(h)) out.push_back(s.t_ms);
    return out;
}

int count_threads_named(const std::string& want) {
    return static_cast<int>(callvane::testing::thread_names().count(want));
}

// The tests own the sample ring: no sampler may write into it meanwhile.
class TraceHistogramTest : public ::testing::Test {
protected:
    void SetUp() override {
        monitor::stop_workers();
        monitor::detail::replace_ring_for_testing({});
    }
    void TearDown() override { monitor::detail::replace_ring_for_testing({}); }
};

TEST(TraceHistogramInterval, ReferenceTable) {
    struct {
        int32_t age;
        uint32_t wait;
    } table[] = {{0, 25},          {1000, 69},         {10000, 489},       {60000, 3613},
                 {120000, 10000},  {121000, 10012},    {600000, 17411},    {1200000, 34822},
                 {3000000, 278576}, {3064132, 299999}, {3064133, 300000},  {3100000, 300000},
                 {INT32_MAX, 300000}, {-1, 25},        {INT32_MIN, 25}};
    for (auto& row : table) EXPECT_EQ(retention_interval_ms(row.age), row.wait) << "age " << row.age;
    // The two forms meet without a jump.
    EXPECT_LE(retention_interval_ms(120001) - retention_interval_ms(120000), 1u);
}

TEST_F(TraceHistogramTest, BoundarySampleRules) {
    TraceHistogram h = new_trace_histogram();
    push_boundary_sample(h, 100);  // empty ring: nothing
    EXPECT_TRUE(copy_samples(h).empty());

    monitor::detail::replace_ring_for_testing({sample(40, 1), sample(70, 2)});
    push_boundary_sample(h, 100);  // empty histogram: newest ring sample stamped 100
    Vector<SystemStatSnapshot> got = copy_samples(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].t_ms, 100u);
    EXPECT_EQ(got[0].system_cpu, 2u);

    push_boundary_sample(h, 100);  // equal: nothing
    push_boundary_sample(h, 99);   // earlier: nothing
    push_boundary_sample(h, 101);
    EXPECT_EQ(times(h), (Vector<uint32_t>{100, 101}));

    // Signed comparison: a last time past 2^31 reads as negative.
    TraceHistogram w = new_trace_histogram();
    w->samples.push_back(sample(0x80000000u));
    push_boundary_sample(w, 5);
    EXPECT_EQ(times(w), (Vector<uint32_t>{0x80000000u, 5}));
}

TEST_F(TraceHistogramTest, SeedingReplacesContentWithTheRing) {
    TraceHistogram h = new_trace_histogram();
    h->samples.push_back(sample(1));
    seed_from_ring(h);  // empty ring: empty histogram
    EXPECT_TRUE(copy_samples(h).empty());

    monitor::detail::replace_ring_for_testing({sample(10), sample(40), sample(70)});
    h->samples.push_back(sample(999));
    seed_from_ring(h);
    push_boundary_sample(h, 90);  // the usual trace start: pre-roll plus a boundary sample
    EXPECT_EQ(times(h), (Vector<uint32_t>{10, 40, 70, 90}));
}

TEST_F(TraceHistogramTest, RetentionWorkerAppendsNewSamplesAndStops) {
    TraceHistogram h = new_trace_histogram();
    const int32_t start = monitor::elapsed_trace_ms();
    // A ring sample older than the trace is never copied.
    if (start > 0) monitor::detail::replace_ring_for_testing({sample(static_cast<uint32_t>(start - 1))});
    Box<TraceHistogramRetentionWorker> worker = TraceHistogramRetentionWorker::start(h, start);
    ASSERT_TRUE(worker);
    EXPECT_TRUE(wait_until([] { return count_threads_named("callvane-trace-") == 1; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(copy_samples(h).empty());

    const uint32_t t1 = static_cast<uint32_t>(start) + 5;
    monitor::detail::replace_ring_for_testing({sample(t1, 7)});
    ASSERT_TRUE(wait_until([&] { return copy_samples(h).size() == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // same sample again: not repeated
    EXPECT_EQ(times(h), (Vector<uint32_t>{t1}));
    EXPECT_EQ(copy_samples(h)[0].system_cpu, 7u);

    monitor::detail::replace_ring_for_testing({sample(t1, 7), sample(t1 + 30, 8)});
    ASSERT_TRUE(wait_until([&] { return copy_samples(h).size() == 2; }, 2000));
    EXPECT_EQ(times(h), (Vector<uint32_t>{t1, t1 + 30}));

    worker->stop();
    worker->stop();  // twice is harmless
    EXPECT_FALSE(worker->running());
    EXPECT_EQ(h.use_count(), 1);  // the thread let go of the histogram
    monitor::detail::replace_ring_for_testing({sample(t1 + 60)});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(copy_samples(h).size(), 2u);
    worker.reset();

    // The thread waits, parked, for the next trace, which it serves at once
    // without a new thread.
    EXPECT_EQ(count_threads_named("callvane-trace-"), 1);
    TraceHistogram next = new_trace_histogram();
    worker = TraceHistogramRetentionWorker::start(next, start);
    ASSERT_TRUE(worker);
    EXPECT_TRUE(wait_until([&] { return copy_samples(next).size() == 1; }, 2000));
    EXPECT_EQ(count_threads_named("callvane-trace-"), 1);
    EXPECT_EQ(copy_samples(h).size(), 2u);  // the old trace's histogram is left alone
    worker.reset();
    end_retention_thread();
    EXPECT_EQ(count_threads_named("callvane-trace-"), 0);
}

TEST_F(TraceHistogramTest, StopWakesALongWait) {
    // A trace started long ago waits five minutes between copies; the stop
    // message must end the wait at once instead.
    TraceHistogram h = new_trace_histogram();
    int32_t start = monitor::elapsed_trace_ms() - 3100000;
    Box<TraceHistogramRetentionWorker> worker = TraceHistogramRetentionWorker::start(h, start);
    ASSERT_TRUE(worker);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t0 = std::chrono::steady_clock::now();
    worker.reset();  // the destructor takes the job back
    TraceHistogram next = new_trace_histogram();
    monitor::detail::replace_ring_for_testing({sample(static_cast<uint32_t>(monitor::elapsed_trace_ms()) + 10)});
    worker = TraceHistogramRetentionWorker::start(next, monitor::elapsed_trace_ms());  // served at once
    ASSERT_TRUE(worker);
    EXPECT_TRUE(wait_until([&] { return copy_samples(next).size() == 1; }, 5000));
    worker.reset();
    end_retention_thread();  // wakes and joins the thread
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(count_threads_named("callvane-trace-"), 0);
}

TEST_F(TraceHistogramTest, ForkedChildLeavesTheInheritedWorkerAlone) {
    TraceHistogram h = new_trace_histogram();
    Box<TraceHistogramRetentionWorker> worker = TraceHistogramRetentionWorker::start(h, monitor::elapsed_trace_ms());
    ASSERT_TRUE(worker);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        alarm(10);
        // The thread does not exist here: stop and destroy must return without joining.
        worker->stop();
        worker.reset();
        // A trace in the child gets a thread of its own.
        TraceHistogram mine = new_trace_histogram();
        monitor::detail::replace_ring_for_testing({sample(static_cast<uint32_t>(monitor::elapsed_trace_ms()) + 10)});
        Box<TraceHistogramRetentionWorker> own = TraceHistogramRetentionWorker::start(mine, monitor::elapsed_trace_ms());
        bool ok = own && wait_until([&] { return copy_samples(mine).size() == 1; }, 2000) &&
                  count_threads_named("callvane-trace-") == 1;
        own.reset();
        end_retention_thread();
        ok = ok && count_threads_named("callvane-trace-") == 0;
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(done) << "child hung in stop()";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's worker still runs and stops normally.
    monitor::detail::replace_ring_for_testing({sample(static_cast<uint32_t>(monitor::elapsed_trace_ms()) + 10)});
    EXPECT_TRUE(wait_until([&] { return copy_samples(h).size() == 1; }, 2000));
    worker->stop();
    end_retention_thread();
    EXPECT_EQ(count_threads_named("callvane-trace-"), 0);
}

}  // namespace
}  // namespace callvane::trace_histogram
