// Call detail: the traced function names, the per-thread classification of
// functions, and the begin and end hooks that call begin and call end run
// for every span frame whose call-detail switch is on. Recorders and the
// argument readers they use are declared in zend/trace_recorders.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/thread_cells.h"

namespace callvane {
struct Symbol;
namespace zend {
struct CallRef;
}

namespace trace_callbacks {

// Call begin, for one span's new frame.
void process_begin(Symbol& frame, const zend::CallRef& call, uint32_t func_id);
// Call end, for one span's popped frame; `return_value` is the call's zval* or null.
void process_end(Symbol& frame, const void* execute_data, void* return_value);
// Emptied by reset: TRACE_KIND_CACHE and the statement map.
void reset_caches();
// True when argument capture has at least one function name.
inline bool arg_capture_has_names() { return thread_cells().arg_capture_active; }
// Reset: empties the argument-capture name set (limits stay).
void reset_arg_capture_names();

// One row of the traced-name table.
struct TracedRowInfo {
    std::string_view name;
    uint64_t group_flag;  // 0: recorded whatever the flags
    bool has_recorder;
    bool has_end_rule;
};
// Number of traced names and their rows in table order.
size_t traced_count() noexcept;
TracedRowInfo traced_row(size_t i) noexcept;
// The row of a name (exact bytes), or none.
std::optional<size_t> find_traced(std::string_view name);
// Number of function ids classified on this thread since the last reset.
size_t classified_count() noexcept;

}  // namespace trace_callbacks
}  // namespace callvane
