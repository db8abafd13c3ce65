// The per-call path from the exported entry points callvane_symbol_begin/end
// (zend/call_entry.cpp, called by the module glue's observer handlers) into
// the profiler. Includes engine headers: for glue/ and src/zend/ only.
#pragma once

#include "php.h"

#include "zend/engine.h"

namespace callvane {

namespace profiler {  // (structs/profiler.h)
void symbol_begin_fields(const void* execute_data, const void* func, uint32_t fn_flags, const void* name,
                         const void* scope) noexcept;
void symbol_end(const void* execute_data, void* return_value) noexcept;
}  // namespace profiler

// Call begin for an engine call frame (nothing for none or a frame without a
// function). The call's facts go on in registers: the begin entry ends in a
// jump to the profiler's.
inline void call_begin(zend_execute_data* execute_data) noexcept {
    if (!execute_data) return;
    const zend_function* func = execute_data->func;
    if (!func) return;
    profiler::symbol_begin_fields(execute_data, func, func->common.fn_flags, func->common.function_name,
                                  func->common.scope);
}

inline void call_end(zend_execute_data* execute_data, zval* return_value) noexcept {
    profiler::symbol_end(execute_data, return_value);
}

}  // namespace callvane
