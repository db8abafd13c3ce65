#include "monitor/monitor.h"
#include "testing/wait.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace callvane::monitor {
namespace {

using detail::SampleRing;
using callvane::testing::thread_names;
using callvane::testing::wait_until;

SystemStatSnapshot at(uint32_t t) {
    SystemStatSnapshot s;
    s.t_ms = t;
    return s;
}

Vector<uint32_t> times_of(const SampleRing& r) {
    Vector<uint32_t> out;
    for (uint32_t i = 0; i < r.count; ++i) out.push_back(r.at(i).t_ms);
    return out;
}

// ---- ring ----------------------------------------------------------------------

TEST(MonitorSampleRing, AgeRuleKeepsExactly500ms) {
    SampleRing r;
    r.push_and_trim(at(0));  // a first sample: cutoff -500 keeps it
    r.push_and_trim(at(100));
    r.push_and_trim(at(500));
    EXPECT_EQ(times_of(r), (Vector<uint32_t>{0, 100, 500}));  // 500 - 0 = 500 is kept
    r.push_and_trim(at(601));
    EXPECT_EQ(times_of(r), (Vector<uint32_t>{500, 601}));  // 0 and 100 are older than 101
    r.push_and_trim(at(5000));
    EXPECT_EQ(times_of(r), (Vector<uint32_t>{5000}));  // far from full, still trimmed
}

TEST(MonitorSampleRing, CadenceAndCap) {
    struct Case {
        uint32_t step;
        uint32_t pushes;
        uint32_t expect_count;
    } cases[] = {
        {30, 100, 17},  // age rule: newest and the 16 within 500 ms
        {10, 100, 22},  // cap
        {1, 30, 22},
        {0, 40, 22},    // equal times
        {500, 10, 2},
    };
    for (const Case& c : cases) {
        SampleRing r;
        for (uint32_t i = 0; i < c.pushes; ++i) {
            r.push_and_trim(at(1000 + i * c.step));
            ASSERT_LE(r.count, SampleRing::kMax);
        }
        EXPECT_EQ(r.count, c.expect_count) << "step " << c.step;
        EXPECT_EQ(r.back().t_ms, 1000 + (c.pushes - 1) * c.step);
    }
}

TEST(MonitorSampleRing, SignedTimeComparisons) {
    // A new pair after a stop appends small times behind large ones: the age
    // rule keeps the older entries, the cap pushes them out.
    SampleRing r;
    for (uint32_t t = 9000; t <= 9480; t += 30) r.push_and_trim(at(t));
    uint32_t before = r.count;
    r.push_and_trim(at(0));
    EXPECT_EQ(r.count, before + 1);
    EXPECT_EQ(r.at(0).t_ms, 9000u);
    for (uint32_t t = 30; r.at(0).t_ms >= 9000 && t < 3000; t += 30) r.push_and_trim(at(t));
    EXPECT_LT(r.at(0).t_ms, 9000u);

    // Past 2^31 ms times read as negative: older positive entries stay, the cap bounds the ring.
    SampleRing s;
    s.push_and_trim(at(2147483000u));
    s.push_and_trim(at(2147483400u));
    s.push_and_trim(at(2147483648u + 200));  // negative as int32: cutoff saturates near INT32_MIN
    EXPECT_EQ(s.count, 3u);
    for (uint32_t i = 0; i < 19; ++i) s.push_and_trim(at(2147483648u + 300 + i * 30));
    EXPECT_EQ(s.count, SampleRing::kMax);
    EXPECT_EQ(s.at(0).t_ms, 2147483000u);  // only the cap removes it
    s.push_and_trim(at(2147483648u + 300 + 19 * 30));
    EXPECT_EQ(s.count, SampleRing::kMax);
    EXPECT_EQ(s.at(0).t_ms, 2147483400u);

    // Saturated times (4,294,967,295 reads as -1) trim against -501.
    SampleRing u;
    u.push_and_trim(at(4294967000u));  // -296
    u.push_and_trim(at(4294967295u));  // -1, cutoff -501 keeps -296
    EXPECT_EQ(u.count, 2u);
}

// ---- conversions -----------------------------------------------------------------

TEST(MonitorConversions, ElapsedMillis) {
    const int64_t ms = 1000000;
    EXPECT_EQ(detail::millis_between(5 * ms, 5 * ms), 0u);
    EXPECT_EQ(detail::millis_between(10 * ms, 5 * ms), 0u);  // epoch later than the reading
    EXPECT_EQ(detail::millis_between(0, 1999999), 1u);      // whole milliseconds
    EXPECT_EQ(detail::millis_between(0, 4294967295LL * ms), 4294967295u);
    const int64_t days50 = 50LL * 86400 * 1000 * ms;
    EXPECT_EQ(detail::millis_between(1, days50), 4294967295u);
}

TEST(MonitorConversions, PercentAndShare) {
    struct {
        float pct;
        uint32_t want;
    } pcts[] = {{37.5f, 3750},
                {250.0f, 25000},
                {12.345f, 1234},
                {0.0f, 0},
                {-3.0f, 0},
                {std::numeric_limits<float>::quiet_NaN(), 0},
                {1e7f, 1000000000u},
                {42949672.0f, 4294967295u},  // x100 rounds up to 2^32 in single precision
                {1e30f, 4294967295u},
                {std::numeric_limits<float>::infinity(), 4294967295u}};
    for (auto& c : pcts) EXPECT_EQ(detail::percent_x100(c.pct), c.want) << c.pct;

    EXPECT_EQ(detail::memory_share(1ull << 30, 16ull << 30), 625u);
    EXPECT_EQ(detail::memory_share(123, 0), 0u);
    EXPECT_EQ(detail::memory_share(0, 100), 0u);
    EXPECT_EQ(detail::memory_share(UINT64_MAX, 1), 4294967295u);
}

// ---- process selection -------------------------------------------------------------

ProcessSnapshot proc(uint32_t pid, uint32_t cpu, uint64_t rss) {
    ProcessSnapshot p;
    p.pid = pid;
    p.cpu_usage = cpu;
    p.memory_rss_bytes = rss;
    return p;
}

Vector<uint32_t> pids_of(const Vector<ProcessSnapshot>& v) {
    Vector<uint32_t> out;
    for (const auto& p : v) out.push_back(p.pid);
    return out;
}

TEST(MonitorProcessSelection, FewProcessesAndTies) {
    Vector<ProcessSnapshot> in = {proc(1, 10, 100), proc(2, 50, 10), proc(3, 10, 300),
                                  proc(4, 10, 300), proc(5, 0, 0)};
    // Equal CPU: larger memory first; equal both (3, 4): merged order, i.e. table order.
    EXPECT_EQ(pids_of(detail::select_processes(in)), (Vector<uint32_t>{2, 3, 4, 1, 5}));
    EXPECT_TRUE(detail::select_processes({}).empty());
}

TEST(MonitorProcessSelection, TopFiftyOfEachMergedOnce) {
    // 200 processes: pids 1..100 busy and small, pids 101..200 idle and large.
    Vector<ProcessSnapshot> in;
    for (uint32_t i = 1; i <= 100; ++i) in.push_back(proc(i, 1000 + i, i));
    for (uint32_t i = 101; i <= 200; ++i) in.push_back(proc(i, 0, 1000000 + i));
    Vector<ProcessSnapshot> out = detail::select_processes(in);
    ASSERT_EQ(out.size(), 100u);
    for (uint32_t k = 0; k < 50; ++k) EXPECT_EQ(out[k].pid, 100 - k);        // top 50 CPU, by CPU
    for (uint32_t k = 0; k < 50; ++k) EXPECT_EQ(out[50 + k].pid, 200 - k);   // top 50 memory, by memory

    // Complete overlap: the same 50 lead both orderings, the list has 50 entries.
    Vector<ProcessSnapshot> same;
    for (uint32_t i = 1; i <= 120; ++i) same.push_back(i <= 50 ? proc(i, 500 + i, 5000 + i) : proc(i, i % 7, i));
    out = detail::select_processes(same);
    ASSERT_EQ(out.size(), 50u);
    Vector<uint32_t> got_pids = pids_of(out);
    std::set<uint32_t> got(got_pids.begin(), got_pids.end());
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(*got.rbegin(), 50u);

    // Partial overlap: the memory ordering contributes 50 minus the shared ones,
    // counted before the duplicate test (no refill from beyond its first 50).
    Vector<ProcessSnapshot> part;
    for (uint32_t i = 1; i <= 60; ++i) part.push_back(proc(i, 1000 - i, i <= 10 ? 1000000 - i : 0));
    for (uint32_t i = 61; i <= 160; ++i) part.push_back(proc(i, 0, 1000 + i));
    out = detail::select_processes(part);
    EXPECT_EQ(out.size(), 90u);  // 50 CPU + (50 - 10 shared)
    Vector<uint32_t> part_pids = pids_of(out);
    std::set<uint32_t> ids(part_pids.begin(), part_pids.end());
    EXPECT_EQ(ids.size(), 90u);
    EXPECT_TRUE(ids.count(1) && ids.count(50) && !ids.count(51));
    EXPECT_TRUE(ids.count(160) && ids.count(121) && !ids.count(120));
}

// The selection against a direct rendering of its rule (two full stable sorts,
// first-occurrence merge, stable final sort), over tables with many ties.
TEST(MonitorProcessSelection, MatchesStableSortsOnTiedTables) {
    uint64_t seed = 12345;
    auto next = [&seed](uint32_t mod) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((seed >> 33) % mod);
    };
    for (int round = 0; round < 200; ++round) {
        const uint32_t n = next(400);
        const uint32_t cpu_range = 1 + next(8), mem_range = 1 + next(8);
        Vector<ProcessSnapshot> in;
        for (uint32_t i = 0; i < n; ++i) in.push_back(proc(1000 + i, next(cpu_range), next(mem_range)));

        Vector<ProcessSnapshot> by_cpu = in, by_mem = in;
        std::stable_sort(by_cpu.begin(), by_cpu.end(), [](auto& a, auto& b) { return a.cpu_usage > b.cpu_usage; });
        std::stable_sort(by_mem.begin(), by_mem.end(),
                         [](auto& a, auto& b) { return a.memory_rss_bytes > b.memory_rss_bytes; });
        Vector<ProcessSnapshot> merged;
        std::set<uint32_t> seen;
        for (auto* order : {&by_cpu, &by_mem}) {
            for (size_t i = 0; i < order->size() && i < 50; ++i) {
                if (seen.insert((*order)[i].pid).second) merged.push_back((*order)[i]);
            }
        }
        std::stable_sort(merged.begin(), merged.end(), [](auto& a, auto& b) {
            if (a.cpu_usage != b.cpu_usage) return a.cpu_usage > b.cpu_usage;
            return a.memory_rss_bytes > b.memory_rss_bytes;
        });
        if (merged.size() > 100) merged.resize(100);
        ASSERT_EQ(pids_of(detail::select_processes(in)), pids_of(merged)) << "round " << round << ", n " << n;
    }
}

// ---- disk merge ----------------------------------------------------------------------

TEST(MonitorDiskMerge, CollisionRules) {
    using detail::DiskEntry;
    struct Case {
        const char* name;
        Vector<DiskEntry> in;
        Vector<std::pair<std::string, uint64_t>> want;  // mount point, total
    } cases[] = {
        {"root wins when first", {{"/", 10, 5}, {"/a", 10, 5}}, {{"/", 10}}},
        {"root wins when later", {{"/boot/efi", 10, 5}, {"/", 10, 5}}, {{"/", 10}}},
        {"shorter wins", {{"/mnt/a", 10, 5}, {"/b", 10, 5}}, {{"/b", 10}}},
        {"shorter kept", {{"/b", 10, 5}, {"/mnt/a", 10, 5}}, {{"/b", 10}}},
        {"bytewise smaller, later", {{"/z", 10, 5}, {"/a", 10, 5}}, {{"/a", 10}}},
        {"bytewise smaller, first", {{"/a", 10, 5}, {"/z", 10, 5}}, {{"/a", 10}}},
        {"different available stays apart", {{"/a", 10, 5}, {"/b", 10, 6}}, {{"/a", 10}, {"/b", 10}}},
        {"zero total dropped", {{"/proc", 0, 0}, {"/x", 7, 1}}, {{"/x", 7}}},
        {"non UTF-8 dropped", {{"/bad\xff", 10, 5}, {"/longer", 10, 5}}, {{"/longer", 10}}},
    };
    for (const Case& c : cases) {
        detail::DiskMap m = detail::merge_disks(c.in);
        EXPECT_EQ(m.size(), c.want.size()) << c.name;
        for (const auto& [mp, total] : c.want) {
            auto it = m.find(std::string_view(mp));
            ASSERT_NE(it, m.end()) << c.name << ": " << mp;
            EXPECT_EQ(it->second.total_space, total) << c.name;
        }
    }
}

// ---- workers -----------------------------------------------------------------------

class MonitorWorkers : public ::testing::Test {
protected:
    void TearDown() override { stop_workers(); }
};

TEST_F(MonitorWorkers, CadenceRingProcessListAndHostInfo) {
    stop_workers();
    uint64_t stats0 = STATS_ITERS.load();
    uint64_t procs0 = PROCESS_ITERS.load();
    auto t0 = std::chrono::steady_clock::now();
    start_workers();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    uint64_t stats = STATS_ITERS.load() - stats0;
    uint64_t procs = PROCESS_ITERS.load() - procs0;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(stats, 10u);
    EXPECT_LE(stats, 40u * secs + 2);
    EXPECT_GE(procs, 1u);
    EXPECT_LE(procs, 3u * secs + 1);

    Vector<SystemStatSnapshot> ring = copy_ring();
    ASSERT_FALSE(ring.empty());
    EXPECT_LE(ring.size(), 22u);
    EXPECT_EQ(ring.size(), ring_size());
    for (size_t i = 1; i < ring.size(); ++i) EXPECT_LE(ring[i - 1].t_ms, ring[i].t_ms);
    EXPECT_GE(static_cast<int32_t>(ring.front().t_ms), static_cast<int32_t>(ring.back().t_ms) - 500);
    EXPECT_GT(ring.back().process_memory_mb + ring.back().system_memory_mb, 0u);
    EXPECT_LE(ring.back().t_ms, elapsed_ms());

    Vector<ProcessSnapshot> ps = copy_process_snapshots();
    ASSERT_FALSE(ps.empty());
    EXPECT_LE(ps.size(), 100u);
    for (size_t i = 1; i < ps.size(); ++i) EXPECT_GE(ps[i - 1].cpu_usage, ps[i].cpu_usage);

    auto names = thread_names();
    EXPECT_EQ(names.count("callvane-sample"), 1u);
    EXPECT_EQ(names.count("callvane-procs"), 1u);

    ASSERT_TRUE(wait_until([] { return system_stats() != nullptr; }, 7000));
    const SystemStats* s = system_stats();
    EXPECT_GT(s->total_memory, 0u);
    EXPECT_FALSE(s->kernel_version.empty());
    EXPECT_FALSE(s->cpus.empty());
    EXPECT_FALSE(s->cpu_arch.empty());

    stop_workers();
    names = thread_names();
    EXPECT_EQ(names.count("callvane-sample"), 0u);
    EXPECT_EQ(names.count("callvane-procs"), 0u);
}

TEST_F(MonitorWorkers, StartIsIdempotentAndRestartsAfterStop) {
    stop_workers();
    stop_workers();  // nothing running: nothing happens
    uint64_t starts0 = WORKER_STARTS.load();
    start_workers();
    EXPECT_EQ(WORKER_STARTS.load(), starts0 + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    uint32_t before = elapsed_ms();
    for (int i = 0; i < 200; ++i) start_workers();
    EXPECT_EQ(WORKER_STARTS.load(), starts0 + 1);
    EXPECT_GE(elapsed_ms(), before);  // the epoch was not reset
    EXPECT_EQ(thread_names().count("callvane-sample"), 1u);

    ASSERT_TRUE(wait_until([] { return system_stats() != nullptr; }, 7000));
    const SystemStats* info = system_stats();

    stop_workers();
    uint64_t stats_after_stop = STATS_ITERS.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(STATS_ITERS.load(), stats_after_stop);  // joined: nothing samples any more
    uint32_t ring_before = ring_size();
    EXPECT_GT(ring_before, 0u);  // a stop leaves the samples

    start_workers();
    EXPECT_EQ(WORKER_STARTS.load(), starts0 + 2);
    EXPECT_LT(elapsed_ms(), before);  // the epoch was reset at the new start
    EXPECT_EQ(system_stats(), info);  // host information collected once
    EXPECT_TRUE(wait_until([&] { return STATS_ITERS.load() > stats_after_stop; }, 1000));
    stop_workers();
}

TEST(StopSignal, WaitEndsAtTheStopOrAfterItsTime) {
    detail::StopSignal sig;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sig.wait_ms(20));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));

    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sig.stop();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sig.wait_ms(60000));  // woken, not timed out
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    stopper.join();
    EXPECT_TRUE(sig.stopped());
    EXPECT_TRUE(sig.wait_ms(60000));  // already stopped: at once
}

TEST_F(MonitorWorkers, StopEndsTheSamplersWaitsAndWalks) {
    // Stops at moments of the samplers' cycles that used to hold the join for a
    // sleep slice or a whole walk of /proc: right after the start (first walk
    // running) and in the middle of their pauses.
    for (int delay_ms : {0, 1, 3, 40, 120}) {
        start_workers();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        auto t0 = std::chrono::steady_clock::now();
        stop_workers();
        auto took = std::chrono::steady_clock::now() - t0;
        // Far below the process sampler's 500 ms pause.
        EXPECT_LT(took, std::chrono::milliseconds(150)) << "after " << delay_ms << " ms";
        // A sampler that had not run yet is let go rather than waited for; it
        // ends at its first turn.
        EXPECT_TRUE(wait_until([] {
            auto names = thread_names();
            return names.count("callvane-sample") + names.count("callvane-procs") == 0;
        }, 2000)) << "after " << delay_ms << " ms";
    }
}

// Descriptors of this process whose target path `counts` accepts; -1 when
// /proc/self/fd cannot be listed.
template <typename Pred>
int count_fds(Pred counts) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        ssize_t len = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        if (counts(std::string(target, static_cast<size_t>(len)))) ++n;
    }
    closedir(d);
    return n;
}

// Descriptors of this process that show a /proc file of process `pid` or
// a host-wide /proc text (what the samplers keep open).
int proc_fds_of(pid_t pid) {
    const std::string own = "/proc/" + std::to_string(pid) + "/";
    return count_fds([&](const std::string& t) {
        return t.rfind(own, 0) == 0 || t == "/proc/stat" || t == "/proc/meminfo" || t == "/proc";
    });
}

// Child-side checks of the fork test; returns a failure code (0: all good).
int child_after_fork(uint64_t parent_starts) {
    if (proc_fds_of(getppid()) != 0) return 20;  // the parent samplers' files were closed
    if (ring_size() != 0) return 10;
    if (!copy_process_snapshots().empty()) return 11;
    if (system_stats() != nullptr) return 12;
    if (elapsed_ms() != 0) return 13;  // epoch was unset; this reading sets it
    if (WORKER_STARTS.load() != parent_starts) return 14;
    start_workers();
    if (WORKER_STARTS.load() != parent_starts + 1) return 15;
    if (!wait_until([] {
            auto n = thread_names();
            return n.count("callvane-sample") == 1 && n.count("callvane-procs") == 1;
        }, 3000))
        return 16;
    if (!wait_until([] { return ring_size() > 1; }, 3000)) return 17;
    if (!wait_until([] { return system_stats() != nullptr; }, 7000)) return 18;
    stop_workers();
    auto n = thread_names();
    if (n.count("callvane-sample") != 0 || n.count("callvane-procs") != 0) return 19;
    return 0;
}

// Any /proc descriptor of this process but its own /proc/<pid>/ files (the
// listing of /proc/self/fd itself).
int foreign_proc_fds() {
    const std::string own = "/proc/" + std::to_string(getpid()) + "/";
    return count_fds([&](const std::string& t) { return t.rfind("/proc", 0) == 0 && t.rfind(own, 0) != 0; });
}

// Children forked at any moment of the samplers' reads (opens and closes of
// the walk over /proc included) keep none of their descriptors. The forks go
// on over a little more than two of the process sampler's walks.
TEST_F(MonitorWorkers, ChildrenForkedWhileSamplersReadKeepNoneOfTheirDescriptors) {
    start_workers();
    ASSERT_TRUE(wait_until([] { return !copy_process_snapshots().empty(); }, 2000));
    int kept = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    for (int i = 0; i < 8000 && std::chrono::steady_clock::now() < until; ++i) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) _exit(foreign_proc_fds() == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++kept;
    }
    EXPECT_EQ(kept, 0);
    stop_workers();
}

TEST_F(MonitorWorkers, ForkedChildStartsFreshWorkers) {
    start_workers();
    ASSERT_TRUE(wait_until([] { return ring_size() > 0 && !copy_process_snapshots().empty(); }, 2000));
    uint64_t starts = WORKER_STARTS.load();
    ASSERT_GT(proc_fds_of(getpid()), 0);  // the samplers keep their /proc files open
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) _exit(child_after_fork(starts));

    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(done) << "child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The parent's pair is untouched by the child.
    EXPECT_EQ(WORKER_STARTS.load(), starts);
    uint64_t s0 = STATS_ITERS.load();
    EXPECT_TRUE(wait_until([&] { return STATS_ITERS.load() > s0; }, 1000));
    stop_workers();
}

}  // namespace
}  // namespace callvane::monitor
