// The per-thread cells that the call begin/end path touches on every call.
// One initial-exec TLS pointer leads to them, so the hot path costs a single
// TLS read. The cells are created on the thread's first use and destroyed at
// thread exit.
#pragma once

#include <cstdint>

namespace callvane {

class ThreadProfiler;

struct ThreadCells {
    bool in_profiler_hook = false;      // re-entrancy guard of call begin/end
    uint64_t current_fiber_id = 0;      // 0 for the main context
    uint64_t active_feature_flags = 0;  // copy of the open spans' combined flags
    bool arg_capture_active = false;    // argument capture has at least one function name
    ThreadProfiler* profiler = nullptr; // owned; made on first use, see profiler.h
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
