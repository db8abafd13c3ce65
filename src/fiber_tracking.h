// Fiber ids: 0 for the main context, ids from a process-wide counter for the rest.
#pragma once

#include <cstdint>

namespace callvane::fiber_tracking {

// Sets the thread's current fiber id to the id of `context` and returns it.
uint64_t sync_current_fiber(const void* context, const void* main_context);
// Reset: current id 0, the map of contexts emptied.
void reset();

}  // namespace callvane::fiber_tracking
