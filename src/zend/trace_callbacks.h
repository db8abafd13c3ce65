// Call detail: attaches metadata to a frame at call begin and runs the end
// side (statement tracking) at call end. Not built yet: every hook is a no-op.
#pragma once

#include <cstdint>

#include "common/thread_cells.h"

namespace callvane {
struct Symbol;
namespace zend {
struct CallRef;
}

namespace trace_callbacks {

// Call begin, for one span's new frame.
void process_begin(Symbol& frame, const zend::CallRef& call, uint32_t func_id);
// Call end, for one span's popped frame.
void process_end(Symbol& frame, const void* execute_data, void* return_value);
// Emptied by reset.
void reset_caches();
// True when argument capture has at least one function name.
inline bool arg_capture_has_names() { return thread_cells().arg_capture_active; }
// Reset: empties the argument-capture name set (limits stay).
void reset_arg_capture_names();

}  // namespace trace_callbacks
}  // namespace callvane
