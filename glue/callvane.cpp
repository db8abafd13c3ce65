// The PHP module: module entry, lifecycle callbacks, observer handlers, the
// eight PHP functions and the phpinfo block. No profiling state lives here:
// every decision is taken by the library behind its entry points.
#include <dlfcn.h>
#include <string.h>

#include "php.h"
#include "ext/standard/info.h"
#include "zend_observer.h"
#include "zend_fibers.h"

#include "glue/php_calls.h"
#include "lib.h"

#define CALLVANE_SUPPORT_URL "https://callvane.dev/support"

// ---------------------------------------------------------------------------
// Observers
//
// The gates callvane_active_spans and callvane_draining_spans are plain
// process globals that mirror the request thread's span counts: exact in this
// NTS build, where one thread runs PHP (see structs/profiler.h).

static void callvane_observer_begin(zend_execute_data* execute_data) {
    if (callvane_active_spans == 0) return;
    // The current fiber's id is kept by the fiber-switch observer.
    callvane_symbol_begin(execute_data);
    if (UNEXPECTED(callvane_unwind_left_pending)) callvane_unwind_after_begin(execute_data);
}

static void callvane_observer_end(zend_execute_data* execute_data, zval* return_value) {
    if (callvane_active_spans == 0 && callvane_draining_spans == 0) return;
    callvane_symbol_end(execute_data, return_value);
}

static const char* const CALLVANE_OWN_FUNCTIONS[] = {
    "callvane_enable",  "callvane_disable",      "callvane_set_attribute", "callvane_get_data",
    "callvane_version", "callvane_wire_version", "callvane_get_flags",     "callvane_reset",
};

static bool callvane_is_own_function(const zend_function* func) {
    if (func->type != ZEND_INTERNAL_FUNCTION || func->common.scope) return false;
    const char* name = ZSTR_VAL(func->common.function_name);
    for (const char* own : CALLVANE_OWN_FUNCTIONS) {
        if (strcmp(name, own) == 0) return true;
    }
    return false;
}

static zend_observer_fcall_handlers callvane_observer_init(zend_execute_data* execute_data) {
    zend_observer_fcall_handlers none = {nullptr, nullptr};
    zend_function* func = execute_data ? execute_data->func : nullptr;
    if (!func) return none;
    if (!func->common.function_name) return none;
    if (callvane_is_own_function(func)) return none;
    if (func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) return none;
    if (func->common.fn_flags & ZEND_ACC_GENERATOR) {
        zend_execute_data* prev = execute_data->prev_execute_data;
        if (prev && prev->func && prev->func->common.scope && prev->func->common.scope->name &&
            zend_string_equals_literal(prev->func->common.scope->name, "Generator")) {
            return none;
        }
    }
    zend_observer_fcall_handlers handlers = {callvane_observer_begin, callvane_observer_end};
    return handlers;
}

static void callvane_observer_fiber_switch(zend_fiber_context* from, zend_fiber_context* to) {
    callvane_quiet_fiber_switch(from, to);
    callvane_fiber_switch(from, to, EG(main_fiber_context));
}

// ---------------------------------------------------------------------------
// PHP functions

ZEND_BEGIN_ARG_INFO(arginfo_callvane_enable, 0)
    ZEND_ARG_INFO(0, spanName)
    ZEND_ARG_INFO(0, flags)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_callvane_disable, 0)
    ZEND_ARG_INFO(0, spanName)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_callvane_none, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_callvane_set_attribute, 0)
    ZEND_ARG_INFO(0, key)
    ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

static void callvane_return_cell(zval* return_value, zval* cell) {
    if (!cell) {
        RETVAL_NULL();
        return;
    }
    ZVAL_COPY_VALUE(return_value, cell);  // the engine string moves to PHP
    free(cell);
}

PHP_FUNCTION(callvane_enable) {
    char* name = nullptr;
    size_t name_len = 0;
    zend_long flags = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s|l", &name, &name_len, &flags) == FAILURE) {
        php_error_docref(NULL, E_ERROR,
                         "callvane_enable: Invalid parameters, expected a string <span_name> and an optional long <flags>");
        return;
    }
    callvane_enable_span(name, static_cast<int64_t>(flags));
}

PHP_FUNCTION(callvane_disable) {
    char* name = nullptr;
    size_t name_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &name_len) == FAILURE) {
        php_error_docref(NULL, E_ERROR, "callvane_disable: Invalid parameters, expected a string <span_name>");
        return;
    }
    callvane_disable_span(name);
}

PHP_FUNCTION(callvane_set_attribute) {
    char* key = nullptr;
    char* value = nullptr;
    size_t key_len = 0, value_len = 0;
    if (zend_parse_parameters(ZEND_NUM_ARGS(), "ss", &key, &key_len, &value, &value_len) == FAILURE) {
        php_error_docref(NULL, E_ERROR,
                         "callvane_set_attribute: Invalid parameters, expected a string <key> and a string <value>");
        return;
    }
    callvane_set_attribute_internal(key, value);
}

PHP_FUNCTION(callvane_get_data) {
    callvane_return_cell(return_value, static_cast<zval*>(callvane_get_data_internal()));
}

PHP_FUNCTION(callvane_version) {
    callvane_return_cell(return_value, static_cast<zval*>(callvane_version_internal()));
}

PHP_FUNCTION(callvane_wire_version) {
    RETVAL_LONG(static_cast<zend_long>(callvane_wire_version_internal()));
}

PHP_FUNCTION(callvane_get_flags) {
    RETVAL_LONG(static_cast<zend_long>(callvane_get_flags_internal()));
}

PHP_FUNCTION(callvane_reset) {
    callvane_reset();
    // The reset forgot the fiber ids; a reset made inside a fiber gives the
    // running one its new id at once (later switches keep it up to date).
    callvane_sync_current_fiber(EG(current_fiber_context), EG(main_fiber_context));
}

static const zend_function_entry callvane_functions[] = {
    ZEND_RAW_FENTRY("callvane_enable", ZEND_FN(callvane_enable), arginfo_callvane_enable, 0)
    ZEND_RAW_FENTRY("callvane_disable", ZEND_FN(callvane_disable), arginfo_callvane_disable, 0)
    ZEND_RAW_FENTRY("callvane_get_data", ZEND_FN(callvane_get_data), arginfo_callvane_none, 0)
    ZEND_RAW_FENTRY("callvane_version", ZEND_FN(callvane_version), arginfo_callvane_none, 0)
    ZEND_RAW_FENTRY("callvane_wire_version", ZEND_FN(callvane_wire_version), arginfo_callvane_none, 0)
    ZEND_RAW_FENTRY("callvane_get_flags", ZEND_FN(callvane_get_flags), arginfo_callvane_none, 0)
    ZEND_RAW_FENTRY("callvane_reset", ZEND_FN(callvane_reset), arginfo_callvane_none, 0)
    ZEND_RAW_FENTRY("callvane_set_attribute", ZEND_FN(callvane_set_attribute), arginfo_callvane_set_attribute, 0)
    ZEND_FE_END
};

// ---------------------------------------------------------------------------
// Lifecycle

static const struct {
    const char* name;
    zend_long value;
} CALLVANE_CONSTANTS[] = {
    {"CALLVANE_FLAG_PRECISE_CLOCK", 0x1},       {"CALLVANE_FLAG_WALL_TIME", 0x2},
    {"CALLVANE_FLAG_CPU_TIME", 0x4},            {"CALLVANE_FLAG_MEMORY", 0x8},
    {"CALLVANE_FLAG_ARGUMENTS", 0x10},          {"CALLVANE_FLAG_EXCEPTIONS", 0x20},
    {"CALLVANE_FLAG_FILE_COMPILATION", 0x40},   {"CALLVANE_FLAG_FILE_DEFINITIONS", 0x80},
    {"CALLVANE_FLAG_SESSIONS", 0x100},          {"CALLVANE_FLAG_SERIALIZATION", 0x200},
    {"CALLVANE_FLAG_REGEX", 0x400},             {"CALLVANE_FLAG_PDO", 0x800},
    {"CALLVANE_FLAG_MONGODB", 0x1000},          {"CALLVANE_FLAG_ELASTICSEARCH", 0x2000},
    {"CALLVANE_FLAG_CACHES", 0x4000},           {"CALLVANE_FLAG_HTTP", 0x8000},
    {"CALLVANE_FLAG_MAIL", 0x10000},            {"CALLVANE_FLAG_FILE_OPERATIONS", 0x20000},
    {"CALLVANE_FLAG_PROC", 0x40000},            {"CALLVANE_FLAG_PROCESS_LIST", 0x80000},
    {"CALLVANE_FLAG_ERRORS", 0x100000},         {"CALLVANE_FLAG_MAGIC_METHODS", 0x200000},
    {"CALLVANE_FLAG_OPCACHE", 0x400000},        {"CALLVANE_FLAG_ALL", 0},
};

BEGIN_EXTERN_C()
ZEND_DLEXPORT zend_module_entry* get_module(void);
END_EXTERN_C()

// The library runs background threads (samplers, the host-information
// collector and its disk helper, retention workers), and the last two are never
// joined: the shared object must stay mapped until the process ends, also when
// the engine unloads its modules at shutdown or after a request that loaded it
// with dl().
static void callvane_pin_library() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&get_module), &info) && info.dli_fname) {
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

static const char CALLVANE_LATE_LOAD_MESSAGE[] =
    "callvane: loaded after PHP's start-up (dl() or a php-fpm pool's php_admin_value[extension]), so PHP "
    "function calls cannot be observed and payloads carry no call tree; load callvane with extension= in "
    "php.ini or a conf.d file, or in the php-fpm master's configuration";

static zend_result callvane_module_startup(int type, int module_number) {
    callvane_pin_library();
    // The engine sizes its per-function observer slots once, after the start-up
    // of the modules loaded with it: an observer registered later is never
    // called, and would overrun those slots when another extension observes.
    const bool late = php_get_module_initialized();
    if (!late) {
        zend_observer_fcall_register(callvane_observer_init);
        zend_observer_fiber_switch_register(callvane_observer_fiber_switch);
    }
    for (const auto& c : CALLVANE_CONSTANTS) {
        zend_register_long_constant(c.name, strlen(c.name), c.value, CONST_PERSISTENT, module_number);
    }
    callvane_monitor_start();
    callvane_runtime_events_install();
    static bool late_load_logged = false;  // once per process
    if (late && !late_load_logged) {
        late_load_logged = true;
        php_log_err_with_severity(CALLVANE_LATE_LOAD_MESSAGE, LOG_WARNING);
    }
    return SUCCESS;
}

static zend_result callvane_module_shutdown(int type, int module_number) {
    // Modules shut down in reverse load order: one loaded later that had its
    // handlers on top of callvane's has put callvane's back by now, and the
    // engine's final heap shutdown must find none of them.
    callvane_heap_release();
    callvane_interrupt_release();
    callvane_runtime_events_uninstall();
    callvane_monitor_stop();
    return SUCCESS;
}

static zend_result callvane_request_startup(int type, int module_number) {
    callvane_monitor_start();
    callvane_quiet_reset();
    callvane_reset();
    return SUCCESS;
}

static zend_result callvane_request_shutdown(int type, int module_number) {
    callvane_quiet_reset();
    callvane_reset();
    return SUCCESS;
}

// After every extension's request shutdown and the executor's: a heap that
// still carries callvane's handlers here (put back on top by another
// extension's shutdown, or taken again by a destructor that ran late) would
// not be shut down by the engine.
static zend_result callvane_post_deactivate(void) {
    callvane_heap_release();
    return SUCCESS;
}

static void callvane_module_info(zend_module_entry* zend_module) {
    php_info_print_table_start();
    php_info_print_table_row(2, "Status", "enabled");
    php_info_print_table_row(2, "Version", CALLVANE_VERSION);
    php_info_print_table_row(2, "Support", CALLVANE_SUPPORT_URL);
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

static zend_module_entry callvane_module_entry = {
    STANDARD_MODULE_HEADER,
    "callvane",
    callvane_functions,
    callvane_module_startup,
    callvane_module_shutdown,
    callvane_request_startup,
    callvane_request_shutdown,
    callvane_module_info,
    CALLVANE_VERSION,
    NO_MODULE_GLOBALS,
    callvane_post_deactivate,
    STANDARD_MODULE_PROPERTIES_EX,
};

BEGIN_EXTERN_C()
ZEND_DLEXPORT zend_module_entry* get_module(void) { return &callvane_module_entry; }
END_EXTERN_C()
