// The two entry points that run for every observed call. They read the call's
// function record in place and hand plain facts to the profiler (see
// zend/call_entry.h).
#include "php.h"

#include "lib.h"
#include "zend/call_entry.h"

extern "C" {

void callvane_symbol_begin(void* execute_data) { callvane::call_begin(static_cast<zend_execute_data*>(execute_data)); }

void callvane_symbol_end(void* execute_data, void* return_value) {
    callvane::call_end(static_cast<zend_execute_data*>(execute_data), static_cast<zval*>(return_value));
}

}  // extern "C"
