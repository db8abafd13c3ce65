/*
 * On a switch, moves the re-entrancy guard between contexts, then publishes the incoming context's
 * id in the thread's cells. Ids come from a small cache, then the thread's map, then a
 * process-wide counter. reset() forgets contexts but not the counter, so a reused address gets a
 * new id.
 */
#include "fiber_tracking.h"

#include <atomic>

#include "common/thread_cells.h"

namespace callvane::fiber_tracking {

namespace {

std::atomic<uint64_t> NEXT_FIBER_ID{1};

inline FiberIdSlot& cache_slot(ThreadCells& cells, const void* context) noexcept {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)) * 0x9e3779b97f4a7c15ULL;
    // The top three bits give 0 to 7, so this shift must change with FIBER_ID_SLOTS.
    return cells.fiber_id_cache[h >> 61];  // 8 slots
}

}  // namespace

uint64_t id_in(ThreadCells& cells, const void* context) {
    FiberIdSlot& slot = cache_slot(cells, context);
    if (slot.context == context) return slot.id;
    uint64_t id;
    auto it = cells.fiber_ids.find(context);
    if (it != cells.fiber_ids.end()) {
        id = it->second;
    } else {
        id = NEXT_FIBER_ID.fetch_add(1, std::memory_order_seq_cst);
        cells.fiber_ids.emplace(context, id);
    }
    slot.context = context;
    slot.id = id;
    return id;
}

namespace {

void switch_guard_in(ThreadCells& cells, const void* from, const void* to) {
    Vector<const void*>& holders = cells.guard_holders;
    // The flag is per thread, so the suspended context's guard is parked in the list; otherwise
    // the next context would find it set.
    if (cells.in_profiler_hook) {
        cells.in_profiler_hook = false;
        holders.push_back(from);
    }
    if (holders.empty()) return;
    for (size_t i = 0; i < holders.size(); ++i) {
        if (holders[i] != to) continue;
        holders[i] = holders.back();
        holders.pop_back();
        cells.in_profiler_hook = true;
        return;
    }
}

}  // namespace

uint64_t fiber_switch(const void* from, const void* to, const void* main_context) {
    ThreadCells& cells = thread_cells();
    switch_guard_in(cells, from, to);
    const uint64_t id = (!to || to == main_context) ? 0 : id_in(cells, to);
    cells.current_fiber_id = id;
    return id;
}

void reset() {
    ThreadCells& cells = thread_cells();
    cells.current_fiber_id = 0;
    cells.guard_holders.clear();
    cells.fiber_ids.clear();
    // A stale slot would answer before the emptied map is consulted.
    for (FiberIdSlot& slot : cells.fiber_id_cache) slot = FiberIdSlot{};
}

}  // namespace callvane::fiber_tracking
