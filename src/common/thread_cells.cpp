#include "common/thread_cells.h"

#include "common/alloc.h"

namespace callvane {

constinit thread_local ThreadCells* THREAD_CELLS __attribute__((tls_model("initial-exec"))) = nullptr;

// Defined with the profiler: destroys the thread's profiler (stops its worker).
void destroy_thread_profiler(ThreadCells& cells) noexcept;

namespace {
struct CellsOwner {
    Box<ThreadCells> cells;
    ~CellsOwner() {
        if (cells) {
            destroy_thread_profiler(*cells);
            THREAD_CELLS = nullptr;
        }
    }
};
thread_local CellsOwner CELLS_OWNER;
}  // namespace

ThreadCells& thread_cells_slow() {
    if (!CELLS_OWNER.cells) CELLS_OWNER.cells = make_box<ThreadCells>();
    THREAD_CELLS = CELLS_OWNER.cells.get();
    return *THREAD_CELLS;
}

}  // namespace callvane
