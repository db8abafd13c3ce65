#include "zend/trace_callbacks.h"

namespace callvane::trace_callbacks {

void process_begin(Symbol&, const zend::CallRef&, uint32_t) {}
void process_end(Symbol&, const void*, void*) {}
void reset_caches() {}
bool arg_capture_has_names() { return false; }
void reset_arg_capture_names() {}

}  // namespace callvane::trace_callbacks
