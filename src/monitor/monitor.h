// The host monitor: process-wide sampler threads, the monitor epoch, the
// sample ring, the process list, the host information and the counters.
#pragma once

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

// Milliseconds since MONITOR_EPOCH (set to now when unset), capped at 4,294,967,295;
// 0 when the epoch lock is unusable.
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

}  // namespace callvane::monitor
