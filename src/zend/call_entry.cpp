// The two entry points that run for every observed call. They read the call's
// function record in place and hand plain facts to the profiler.
#include "php.h"

#include "common/thread_cells.h"
#include "lib.h"
#include "structs/profiler.h"
#include "zend/engine.h"

using callvane::zend::CallRef;

extern "C" {

void callvane_symbol_begin(void* ex) {
    auto* execute_data = static_cast<zend_execute_data*>(ex);
    if (!execute_data || !execute_data->func) return;
    const zend_function* func = execute_data->func;
    CallRef call;
    call.execute_data = execute_data;
    call.func = func;
    call.fn_flags = func->common.fn_flags;
    call.name = func->common.function_name;
    call.scope = func->common.scope;
    try {
        callvane::profiler::symbol_begin(call);
    } catch (...) {
        // Only an invocation that took the guard can throw: give it back.
        callvane::thread_cells().in_profiler_hook = false;
    }
}

void callvane_symbol_end(void* execute_data, void* return_value) {
    try {
        callvane::profiler::symbol_end(execute_data, return_value);
    } catch (...) {
        callvane::thread_cells().in_profiler_hook = false;
    }
}

}  // extern "C"
