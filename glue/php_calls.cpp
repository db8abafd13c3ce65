// The library's own PHP calls, made by the glue on its behalf: calling a PHP
// function by name and reading a property, with the program's error
// reporting swapped out for the time of the call (error callback, user
// handler mask, JSON error state), the quieting carried along when a fiber
// suspends inside such a call, and exit()'s unwinding handed back to the
// program's frames.
//
// The state below is process-wide, not per thread: the module is built for
// the engine's non-thread-safe (NTS) form, where one thread runs every
// request, and only that thread calls these functions. Under ZTS each request
// thread would need its own copy (like the engine's own EG() state).
#include "glue/php_calls.h"

#include <string.h>

#include "ext/json/php_json.h"
#include "zend_exceptions.h"

namespace {

// While the library's own PHP call runs, errors it raises reach neither the
// program's output and log, nor error_get_last(), nor the program's error
// handler: the engine's error callback is swapped for one that drops them,
// and the user handler is masked. An error the engine cannot go on after
// (E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_PARSE: the memory limit, a
// timeout) still ends the request the way PHP ends it: the program's callback
// and mask are put back first and the error goes to that callback. Errors that
// only the error callback turns fatal (E_USER_ERROR, E_RECOVERABLE_ERROR,
// raised by program code such as a jsonSerialize that the library runs) are
// dropped like any other: with the program's own handler masked, passing them
// on would end a request that the handler would have let go on. These are
// plain values, so a request that ends inside the call (by longjmp) leaves
// nothing half restored.
using ErrorCallback = void (*)(int, zend_string*, const uint32_t, zend_string*);
ErrorCallback PROGRAM_ERROR_CB = nullptr;  // the callback the outermost call replaced
int PROGRAM_USER_HANDLER_MASK = 0;

constexpr int ENGINE_FATAL_ERRORS = E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_PARSE;

void quiet_error_cb(int type, zend_string* file, const uint32_t line, zend_string* message) {
    if (!(type & ENGINE_FATAL_ERRORS)) return;
    zend_error_cb = PROGRAM_ERROR_CB;
    EG(user_error_handler_error_reporting) = PROGRAM_USER_HANDLER_MASK;
    PROGRAM_ERROR_CB(type, file, line, message);
    // Still here (E_DONT_BAIL): quiet again for the rest of the call.
    zend_error_cb = quiet_error_cb;
    EG(user_error_handler_error_reporting) = 0;
}

// What a PHP call of the library changes only for its own time: the
// program's JSON error state (json_last_error()) and its error reporting.
struct QuietState {
    ErrorCallback error_cb;
    int user_handler_mask;
    php_json_error_code json_error;
    int json_encoder_depth;
};

QuietState quiet_begin() {
    QuietState q{zend_error_cb, EG(user_error_handler_error_reporting), JSON_G(error_code), JSON_G(encoder_depth)};
    if (q.error_cb != quiet_error_cb) {
        PROGRAM_ERROR_CB = q.error_cb;
        PROGRAM_USER_HANDLER_MASK = q.user_handler_mask;
    }
    zend_error_cb = quiet_error_cb;
    EG(user_error_handler_error_reporting) = 0;
    return q;
}

void quiet_end(const QuietState& q) {
    if (q.error_cb == quiet_error_cb) {
        // A nested call: the outer one stays quiet.
        zend_error_cb = q.error_cb;
        EG(user_error_handler_error_reporting) = q.user_handler_mask;
    } else {
        // The outermost call gives the program its current reporting back: a
        // fiber suspended inside the call may have let the program change it
        // meanwhile (callvane_quiet_fiber_switch keeps PROGRAM_* up to date).
        zend_error_cb = PROGRAM_ERROR_CB;
        EG(user_error_handler_error_reporting) = PROGRAM_USER_HANDLER_MASK;
    }
    JSON_G(error_code) = q.json_error;
    JSON_G(encoder_depth) = q.json_encoder_depth;
}

// A fiber may suspend inside such a call (a jsonSerialize calling
// Fiber::suspend): the quieting stays with that fiber. Switching away from a
// quieted context gives the program its error reporting back and remembers
// the context; switching back to it quiets again.
constexpr int MAX_QUIET_CONTEXTS = 16;
const void* QUIET_CONTEXTS[MAX_QUIET_CONTEXTS];
int QUIET_CONTEXT_COUNT = 0;

// An exception raised by a PHP call of the library (unknown function, a
// throwing jsonSerialize or __get) is the library's: it is cleared. The
// engine's unwinding of exit() and of a fiber destroyed while suspended is
// not: it stays pending so that the program ends (or the fiber unwinds) as
// it would have without the library, and callvane_unwind_after_begin is
// told to make the frame being begun unwind at once.
void drop_own_exception() {
    zend_object* ex = EG(exception);
    if (!ex) return;
    if (zend_is_unwind_exit(ex) || zend_is_graceful_exit(ex)) {
        callvane_unwind_left_pending = true;
        return;
    }
    zend_clear_exception();
}

// The observer's begin handler runs after the engine has loaded the first
// instruction of a user function, so an exception left pending there would
// not stop that instruction. A VM interrupt makes the engine call
// zend_interrupt_function before it and then reload the frame's
// instruction, which zend_rethrow_exception points at the exception
// handler.
void (*PROGRAM_INTERRUPT)(zend_execute_data*) = nullptr;
bool INTERRUPT_TAKEN = false;
zend_execute_data* UNWIND_FRAME = nullptr;

void unwind_interrupt(zend_execute_data* execute_data) {
    zend_execute_data* frame = UNWIND_FRAME;
    UNWIND_FRAME = nullptr;
    if (frame && frame == execute_data && EG(exception) && execute_data->func &&
        ZEND_USER_CODE(execute_data->func->type)) {
        zend_rethrow_exception(execute_data);
    }
    if (PROGRAM_INTERRUPT) PROGRAM_INTERRUPT(execute_data);
}

}  // namespace

bool callvane_unwind_left_pending = false;

extern "C" {

zval callvane_zval_call_function(const char* name, zval* object_cell, zval* arg_cell) {
    zval result;
    ZVAL_UNDEF(&result);
    // A pending exception belongs to the program: call nothing.
    if (!name || EG(exception)) return result;

    zval fname;
    ZVAL_STR(&fname, zend_string_init(name, strlen(name), 0));

    zend_fcall_info fci;
    memset(&fci, 0, sizeof fci);
    fci.size = sizeof(fci);
    ZVAL_COPY_VALUE(&fci.function_name, &fname);
    fci.retval = &result;
    fci.params = arg_cell;
    fci.param_count = arg_cell ? 1 : 0;
    fci.object = (object_cell && Z_TYPE_P(object_cell) == IS_OBJECT) ? Z_OBJ_P(object_cell) : nullptr;
    fci.named_params = nullptr;

    const QuietState quiet = quiet_begin();
    zend_call_function(&fci, nullptr);
    quiet_end(quiet);
    zval_ptr_dtor(&fname);

    if (EG(exception)) {
        drop_own_exception();
        zval_ptr_dtor(&result);
        ZVAL_UNDEF(&result);
    }
    return result;
}

zval callvane_zval_read_property(zval* object_cell, const char* name, size_t length) {
    zval result;
    ZVAL_UNDEF(&result);
    if (!object_cell || Z_TYPE_P(object_cell) != IS_OBJECT || EG(exception)) return result;
    zend_object* obj = Z_OBJ_P(object_cell);
    if (!obj->ce) return result;
    zval rv;
    ZVAL_UNDEF(&rv);
    // A __get may run here, quieted like every PHP call of the library.
    const QuietState quiet = quiet_begin();
    zval* read = zend_read_property(obj->ce, obj, name, length, /*silent=*/true, &rv);
    quiet_end(quiet);
    if (EG(exception)) {
        drop_own_exception();
    } else if (read) {
        ZVAL_COPY_DEREF(&result, read);
    }
    if (read == &rv) zval_ptr_dtor(&rv);
    return result;
}

void callvane_quiet_fiber_switch(const void* from, const void* to) {
    if (zend_error_cb == quiet_error_cb) {
        zend_error_cb = PROGRAM_ERROR_CB;
        EG(user_error_handler_error_reporting) = PROGRAM_USER_HANDLER_MASK;
        if (QUIET_CONTEXT_COUNT < MAX_QUIET_CONTEXTS) QUIET_CONTEXTS[QUIET_CONTEXT_COUNT++] = from;
    }
    for (int i = 0; i < QUIET_CONTEXT_COUNT; ++i) {
        if (QUIET_CONTEXTS[i] != to) continue;
        QUIET_CONTEXTS[i] = QUIET_CONTEXTS[--QUIET_CONTEXT_COUNT];
        PROGRAM_ERROR_CB = zend_error_cb;
        PROGRAM_USER_HANDLER_MASK = EG(user_error_handler_error_reporting);
        zend_error_cb = quiet_error_cb;
        EG(user_error_handler_error_reporting) = 0;
        return;
    }
}

void callvane_quiet_reset(void) { QUIET_CONTEXT_COUNT = 0; }

void callvane_unwind_after_begin(zend_execute_data* execute_data) {
    callvane_unwind_left_pending = false;
    if (!EG(exception) || !execute_data || !execute_data->func || !ZEND_USER_CODE(execute_data->func->type)) {
        return;
    }
    if (!INTERRUPT_TAKEN) {
        INTERRUPT_TAKEN = true;
        PROGRAM_INTERRUPT = zend_interrupt_function;
        zend_interrupt_function = unwind_interrupt;
    }
    UNWIND_FRAME = execute_data;
    zend_atomic_bool_store_ex(&EG(vm_interrupt), true);
}

void callvane_interrupt_release(void) {
    if (INTERRUPT_TAKEN && zend_interrupt_function == unwind_interrupt) {
        zend_interrupt_function = PROGRAM_INTERRUPT;
        INTERRUPT_TAKEN = false;
    }
}

}  // extern "C"
