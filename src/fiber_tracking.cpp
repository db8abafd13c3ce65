#include "fiber_tracking.h"

#include <atomic>

#include "common/alloc.h"
#include "common/hash.h"
#include "common/thread_cells.h"

namespace callvane::fiber_tracking {

namespace {

std::atomic<uint64_t> NEXT_FIBER_ID{1};

using FiberIds = HashMap<const void*, uint64_t, FastIntHash>;
thread_local Box<FiberIds> FIBER_IDS;

FiberIds& fiber_ids() {
    if (!FIBER_IDS) FIBER_IDS = make_box<FiberIds>();
    return *FIBER_IDS;
}

// The contexts that hold the re-entrancy guard while suspended; empty but
// for a fiber suspended inside call detail, so it allocates only then.
thread_local Vector<const void*> GUARD_HOLDERS;

}  // namespace

void switch_guard(const void* from, const void* to) {
    ThreadCells& cells = thread_cells();
    if (cells.in_profiler_hook) {
        cells.in_profiler_hook = false;
        GUARD_HOLDERS.push_back(from);
    }
    if (GUARD_HOLDERS.empty()) return;
    for (size_t i = 0; i < GUARD_HOLDERS.size(); ++i) {
        if (GUARD_HOLDERS[i] != to) continue;
        GUARD_HOLDERS[i] = GUARD_HOLDERS.back();
        GUARD_HOLDERS.pop_back();
        cells.in_profiler_hook = true;
        return;
    }
}

uint64_t fiber_id_of(const void* context) {
    FiberIds& ids = fiber_ids();
    auto it = ids.find(context);
    if (it != ids.end()) return it->second;
    const uint64_t id = NEXT_FIBER_ID.fetch_add(1, std::memory_order_seq_cst);
    ids.emplace(context, id);
    return id;
}

void reset() {
    thread_cells().current_fiber_id = 0;
    GUARD_HOLDERS.clear();
    fiber_ids().clear();
}

}  // namespace callvane::fiber_tracking
