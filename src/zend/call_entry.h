// The per-call path from the engine's observer into the profiler, shared by
// the exported entry points callvane_symbol_begin/end and the module glue's
// observer handlers (which call it directly, without the exported function
// in between). Includes engine headers: for glue/ and src/zend/ only.
#pragma once

#include "php.h"

#include "zend/engine.h"

namespace callvane {

namespace profiler {  // (structs/profiler.h)
void symbol_begin_fields(const void* execute_data, const void* func, uint32_t fn_flags, const void* name,
                         const void* scope) noexcept;
void symbol_end(const void* execute_data, void* return_value) noexcept;
}  // namespace profiler

// Call begin for an engine call frame (not null; nothing for a frame without
// a function).
inline void call_begin(zend_execute_data* execute_data) noexcept {
    const zend_function* func = execute_data->func;
    if (!func) return;
    profiler::symbol_begin_fields(execute_data, func, func->common.fn_flags, func->common.function_name,
                                  func->common.scope);
}

inline void call_end(zend_execute_data* execute_data, zval* return_value) noexcept {
    profiler::symbol_end(execute_data, return_value);
}

}  // namespace callvane
