// The per-thread cells that the call begin/end path touches on every call.
// One initial-exec TLS pointer leads to them, so the hot path costs a single
// TLS read. The cells are created on the thread's first use and destroyed at
// thread exit.
#pragma once

#include <cstdint>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane {

class ThreadProfiler;

// One slot of the small cache in front of a thread's fiber-id map.
struct FiberIdSlot {
    const void* context = nullptr;
    uint64_t id = 0;
};

struct ThreadCells {
    bool in_profiler_hook = false;      // re-entrancy guard of call begin/end
    uint64_t current_fiber_id = 0;      // 0 for the main context
    uint64_t active_feature_flags = 0;  // copy of the open spans' combined flags
    bool arg_capture_active = false;    // argument capture has at least one function name
    ThreadProfiler* profiler = nullptr; // owned; made on first use, see profiler.h

    // Fiber tracking (fiber_tracking.cpp), here so that a fiber switch costs
    // one TLS read: the ids of the contexts seen since the last reset, a
    // direct-mapped cache of a few of them, and the contexts that hold the
    // re-entrancy guard while suspended (empty but for a fiber suspended
    // inside call detail).
    static constexpr unsigned FIBER_ID_SLOTS = 8;
    FiberIdSlot fiber_id_cache[FIBER_ID_SLOTS];
    HashMap<const void*, uint64_t, FastIntHash> fiber_ids;
    Vector<const void*> guard_holders;
};

// constinit: known to need no dynamic initialisation, so a read is one load
// (no TLS wrapper call).
extern constinit thread_local ThreadCells* THREAD_CELLS __attribute__((tls_model("initial-exec")));

ThreadCells& thread_cells_slow();

inline ThreadCells& thread_cells() {
    ThreadCells* c = THREAD_CELLS;
    return c ? *c : thread_cells_slow();
}

}  // namespace callvane
