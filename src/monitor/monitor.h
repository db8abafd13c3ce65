// The host monitor: process-wide sampler threads, the monitor epoch, the
// sample ring, the process list, the host information and the counters.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/alloc.h"
#include "structs/system.h"

namespace callvane::monitor {

// Counters, never reset.
extern std::atomic<uint64_t> STATS_ITERS;
extern std::atomic<uint64_t> PROCESS_ITERS;
extern std::atomic<uint64_t> WORKER_STARTS;
extern std::atomic<uint64_t> RECURSION_GUARD_FIRES;

// Ensures a sampler pair runs in this process (idempotent); also starts the
// host-information collector once per process.
void start_workers() noexcept;
// Sets the stop flag and joins both samplers.
void stop_workers() noexcept;

// Milliseconds since the monitor epoch (g_epoch_ns in worker.cpp, set to now
// when unset), capped at 4,294,967,295; 0 when the epoch lock is unusable.
uint32_t elapsed_ms() noexcept;
// The same, capped at 2,147,483,647 (trace times).
inline int32_t elapsed_trace_ms() noexcept {
    uint32_t v = elapsed_ms();
    return v > 2147483647u ? 2147483647 : static_cast<int32_t>(v);
}

// Ring readers (each takes the ring lock once).
Vector<SystemStatSnapshot> copy_ring();                     // oldest first
std::optional<SystemStatSnapshot> newest_sample() noexcept;  // back entry
uint32_t ring_size() noexcept;                               // 0 when the lock is unusable

// Copy of the process list (empty when the lock is unusable).
Vector<ProcessSnapshot> copy_process_snapshots();

// The host information once collected, else null. Never freed.
const SystemStats* system_stats() noexcept;

// ---- Internals shared by the monitor's own files (and their tests) ----------
namespace detail {

// The sample ring's storage: a fixed circular buffer (plain values only, so a
// forked child can empty it with two stores). Holds at most 22 samples after
// every push.
struct SampleRing {
    static constexpr uint32_t kMax = 22;
    static constexpr uint32_t kCap = kMax + 1;
    static constexpr int32_t kMaxAgeMs = 500;

    SystemStatSnapshot items[kCap];
    uint32_t head = 0;
    uint32_t count = 0;

    const SystemStatSnapshot& at(uint32_t i) const noexcept { return items[(head + i) % kCap]; }
    const SystemStatSnapshot& back() const noexcept { return at(count - 1); }
    void clear() noexcept { head = count = 0; }
    // Appends `s`, then drops front entries older than 500 ms before `s`
    // (times read as signed 32-bit) and keeps at most 22.
    void push_and_trim(const SystemStatSnapshot& s) noexcept;
};

// Whole milliseconds from `epoch_ns` to `now_ns` (monotonic nanoseconds),
// 0 when the epoch is later, capped at 4,294,967,295.
uint32_t millis_between(int64_t epoch_ns, int64_t now_ns) noexcept;

// Percent (single precision) x 100, truncated, saturated to 0 .. 4,294,967,295 (NaN gives 0).
uint32_t percent_x100(float percent) noexcept;
// rss / total in units of 1/10,000, truncated and saturated; 0 when total is 0.
uint32_t memory_share(uint64_t rss, uint64_t total) noexcept;

// The sort keys of one process of the table, in table order.
struct ProcessKey {
    uint32_t pid = 0;
    uint32_t cpu_usage = 0;
    uint64_t memory_rss_bytes = 0;
};
// The 50 busiest and the 50 largest processes, each once, ordered by CPU then
// memory (both descending, stable), at most 100: their places in `keys`.
// `scratch` is reused from call to call.
void select_process_places(const Vector<ProcessKey>& keys, Vector<uint32_t>& places, Vector<uint32_t>& scratch);
// The same selection over whole snapshots.
Vector<ProcessSnapshot> select_processes(Vector<ProcessSnapshot> list);

struct DiskEntry {
    String mount_point;  // raw bytes
    uint64_t total = 0;
    uint64_t available = 0;
};
using DiskMap = HashMap<String, Disk, SeededStrHash, StrEq>;
// Mount point -> sizes; mounts with identical (total, available) are listed
// once, under "/", else the shortest, else the bytewise smallest mount point.
// Non-UTF-8 mount points and total size 0 are left out.
DiskMap merge_disks(const Vector<DiskEntry>& disks);

// CLOCK_MONOTONIC now plus `ms` milliseconds (for timed waits on condition
// variables set to that clock).
timespec monotonic_deadline_after(uint32_t ms) noexcept;

// Starts a background thread with every signal blocked and names it (first 15
// bytes of `name`); false when it cannot be started.
bool spawn_thread(pthread_t* out, void* (*body)(void*), void* arg, const char* name) noexcept;

// The stop of one sampler pair: a flag, and a wake-up for the samplers' waits
// so that a stop ends them at once instead of after their current sleep.
class StopSignal {
public:
    StopSignal() noexcept;
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
    const std::atomic<bool>& flag() const noexcept { return stop_; }
    // Sets the flag and wakes every waiter.
    void stop() noexcept;
    // Waits `ms` milliseconds or until the stop; true when stopped.
    bool wait_ms(uint32_t ms) noexcept;

private:
    std::atomic<bool> stop_{false};
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_;
    bool cond_ok_ = false;
};

// Thread bodies (each catches everything itself).
void run_system_sampler(StopSignal& stop) noexcept;
void run_process_sampler(StopSignal& stop) noexcept;
void collect_host_info() noexcept;

// Stores one host sample: the first sample of a sampler gets time 0 and is not
// counted; the others are timed against the epoch (ring lock, then epoch lock)
// and count in STATS_ITERS.
void store_sample(SystemStatSnapshot sample, bool first) noexcept;
// Replaces the process list with `list` (left holding the previous content).
void publish_processes(Vector<ProcessSnapshot>& list) noexcept;
// Sets the host information when it is still unset (takes ownership either way).
void set_system_stats(SystemStats* stats) noexcept;

// The fork child handler.
void reset_after_fork() noexcept;

// Test hooks: replace the ring's content; unset the epoch.
void replace_ring_for_testing(const Vector<SystemStatSnapshot>& samples) noexcept;
void unset_epoch_for_testing() noexcept;

}  // namespace detail

}  // namespace callvane::monitor
