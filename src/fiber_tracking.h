// Fiber ids: 0 for the main context, ids from a process-wide counter
// (NEXT_FIBER_ID, never reset, so no id is given out twice in a process) for
// the rest, remembered per thread by context address in
// ThreadCells::fiber_ids, with ThreadCells::fiber_id_cache in front of it.
//
// Entries are never removed when a fiber ends, only by reset(): the map is
// keyed by context address, not by fiber. When the engine frees an ended
// fiber's context and gives its address to a later fiber, that fiber gets the
// earlier one's id (from the map entry or the cache slot, both still there).
// Its calls then land on that id's frame stacks in each span, which are
// normally empty by then: a fiber's calls end before its context is freed,
// and a span drops a fiber's stack when its last frame ends
// (SpanContainer::remove_fiber). So the two fibers share an id but no
// frames, and the map grows only with the number of distinct addresses.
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
