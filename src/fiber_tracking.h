// Fiber ids: 0 for the main context, ids from a process-wide counter for the rest.
#pragma once

#include <cstdint>

#include "common/thread_cells.h"

namespace callvane::fiber_tracking {

// The id of a context other than the main one (looked up or given out), in
// the thread's `cells`.
uint64_t id_in(ThreadCells& cells, const void* context);

// Sets the thread's current fiber id to the id of `context` and returns it.
// The main context (id 0) is the case of nearly every observed call.
inline uint64_t sync_current_fiber(const void* context, const void* main_context) {
    ThreadCells& cells = thread_cells();
    const uint64_t id = (!context || context == main_context) ? 0 : id_in(cells, context);
    cells.current_fiber_id = id;
    return id;
}
// One engine fiber switch from `from` to `to`, with one read of the thread's
// cells. The thread's re-entrancy guard of call begin and end follows the
// context that took it: a context left while the guard is set (a fiber
// suspended inside a PHP call that call detail made) keeps it, and the guard
// is clear while other contexts run; switching back to such a context sets
// it again. Several contexts may hold it at once. Then the current id becomes
// the `to` context's, as in sync_current_fiber.
uint64_t fiber_switch(const void* from, const void* to, const void* main_context);

// Reset: current id 0, the map of contexts emptied, no context holds the
// guard.
void reset();

}  // namespace callvane::fiber_tracking
