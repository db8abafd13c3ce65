// Attribution of engine-heap allocations to call paths.
//
// While a thread has a span with MEMORY, handlers on the engine's memory
// manager (zend/memory_heap.cpp) let the heap do the real work and then
// report every block here: remember_allocation charges it to the innermost
// frames of the thread's memory spans (the current attribution), and
// forget_allocation charges its release to the same frames. The figures wait
// in per-attribution sums until a drain adds them to the aggregates (call end,
// span close, payload build).
//
// Attribution sets are kept once per distinct list of (span, aggregate key)
// pairs until reset, so a block, its queued figures and the current
// attribution name a set by a 32-bit id. Pending figures are summed per set
// as they arrive, so a loop that allocates without making a call queues
// nothing new.
//
// Everything here runs on the thread that allocates, touches only that
// thread's state and takes its own memory from mimalloc, never from the engine
// heap; the handler side never throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/thread_cells.h"
#include "structs/container.h"

namespace callvane {
class ThreadProfiler;

namespace memory_tracking {

// What call begin and end touch on every call, in one per-thread cell.
struct AttributionCell {
    // The thread's only memory span, and the key its allocations are charged
    // to (0: no open frame); null while there are none or several.
    SpanContainer* solo = nullptr;
    uint64_t solo_key = 0;
    uint32_t solo_agg = 0;  // position of the aggregate under solo_key in `solo`
    // The attribution set of the current attribution; STALE_SET after it changed.
    uint32_t current_set = 0;
    // Figures wait for a drain.
    bool pending = false;
};
constexpr uint32_t STALE_SET = 0xffffffffu;
extern thread_local constinit AttributionCell ATTRIBUTION __attribute__((tls_model("initial-exec")));

// Process-wide count of threads whose spans track memory; the handlers are on
// the engine heap while it is above 0.
extern std::atomic<uint64_t> MEMORY_TRACKING_USERS;

// Engine side (zend/memory_heap.cpp; a fake in unit tests).
// Puts callvane's handlers on the engine heap. Handlers that were there
// already (another extension's, or the system allocator's under
// USE_ZEND_ALLOC=0) are kept and called in place of the engine heap.
void install_handlers() noexcept;
// Takes callvane's handlers off again and puts back what was there. Handlers
// that were put on top of callvane's are never touched: callvane's stay below
// them and only pass the calls on.
void remove_handlers() noexcept;

// Bookkeeping of the handlers (never throw; use no engine memory).
// A block the engine heap just handed out (or the result of a reallocation).
void remember_allocation(void* block, size_t size) noexcept;
// A block that is about to be released (or was moved by a reallocation).
void forget_allocation(void* block) noexcept;

// Profiler side.
// The thread's memory spans changed (ThreadProfiler::memory_span_names): one
// pair (span, 0) per memory span.
void set_memory_spans(ThreadProfiler& profiler);
// The memory span list changed at the places in `touched` (or at every
// place when `all`), besides growing or shrinking at its end: those pairs are
// made anew and pointed at their spans' innermost frames (everything after a
// fiber switch or in the single-span form). So opening and closing spans
// costs the same however many are open. False when memory ran out (the
// attribution is then empty).
bool sync_memory_spans(ThreadProfiler& profiler, const Vector<uint32_t>& touched, bool all) noexcept;
// After an enable or disable: the pairs that the change of the span lists
// touched are up to date already (sync_memory_spans), and no other span's
// innermost frame moved; only after a fiber switch is everything taken again.
void refresh_attribution_after_span_change(ThreadProfiler& profiler) noexcept;
// Points the attribution at the innermost frames of the memory spans on the
// current fiber (key 0 for a span without an open frame there).
void refresh_attribution_of_spans(ThreadProfiler& profiler) noexcept;
inline void refresh_attribution(ThreadProfiler& profiler) noexcept {
    AttributionCell& a = ATTRIBUTION;
    if (!a.solo) {
        refresh_attribution_of_spans(profiler);
        return;
    }
    const Symbol* top = a.solo->top_frame(thread_cells().current_fiber_id);
    const uint64_t key = top ? top->agg_key : 0;
    if (key != a.solo_key) {
        a.solo_key = key;
        a.solo_agg = top ? top->agg_index : 0;
        a.current_set = STALE_SET;
    }
}
// True when figures wait for a drain.
inline bool has_pending() noexcept { return ATTRIBUTION.pending; }
// Replaces the attribution with an empty list.
void clear_attribution() noexcept;
// Adds the pending allocation and free figures to their aggregates: every
// allocation first, then every free.
void drain_pending_allocations(ThreadProfiler& profiler) noexcept;
// Reset: pending figures, attribution sets and live allocations emptied.
void reset_thread_state() noexcept;

// Inspection (tests).
struct ThreadMemoryStats {
    size_t live_allocations = 0;  // blocks whose release will be charged
    size_t pending_sets = 0;      // attribution sets with figures waiting for a drain
    size_t attribution_sets = 0;  // distinct attribution sets since the last reset
};
ThreadMemoryStats thread_memory_stats() noexcept;
// True when the attribution names every memory span of the profiler with the
// key of its innermost frame on the current fiber.
bool attribution_matches(const ThreadProfiler& profiler) noexcept;

// Most blocks kept at a time; blocks beyond it are not charged at all.
constexpr size_t LIVE_ALLOCATION_LIMIT = 500000;

}  // namespace memory_tracking
}  // namespace callvane
