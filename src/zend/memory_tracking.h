// Attribution of engine-heap allocations to call paths. Not built yet: the
// profiler keeps its memory-tracking counts, and these hooks do nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace callvane {
class ThreadProfiler;

namespace memory_tracking {

// Process-wide count of threads whose spans track memory.
extern std::atomic<uint64_t> MEMORY_TRACKING_USERS;

// Install / remove the memory-manager handlers (engine side).
void install_handlers();
void remove_handlers();

// Points the attribution at the innermost frames of the memory spans.
void refresh_attribution(ThreadProfiler& profiler);
// Replaces the attribution with an empty list.
void clear_attribution();
// Adds the pending allocation and free records to their aggregates.
void drain_pending_allocations(ThreadProfiler& profiler);
// Reset: pending records and live allocations emptied.
void reset_thread_state();

}  // namespace memory_tracking
}  // namespace callvane
