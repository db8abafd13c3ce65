#include "zend/trace_callbacks.h"

namespace callvane::trace_callbacks {

void process_begin(Symbol&, const zend::CallRef&, uint32_t) {}
void process_end(Symbol&, const void*, void*) {}
void reset_caches() {}
void reset_arg_capture_names() { thread_cells().arg_capture_active = false; }

}  // namespace callvane::trace_callbacks
