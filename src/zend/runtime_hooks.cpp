#include "zend/runtime_hooks.h"

#include <time.h>

#include "php.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "zend_observer.h"

#include "common/thread_cells.h"
#include "flags.h"
#include "structs/runtime_events.h"
#include "zend/zend_string.h"

// Every hook here runs where the engine may bail out (a fatal error leaves by
// longjmp, past any C++ destructor): the hooks themselves hold no object with
// a destructor, and whatever builds texts or samples does so in a noexcept
// helper whose objects are gone before the hook chains on. Texts come from
// the library's allocator, never from the engine heap.

namespace callvane::runtime_hooks {

namespace {

using CompileFileFn = zend_op_array* (*)(zend_file_handle*, int);
using ExceptionHookFn = void (*)(zend_object*);

// Process-wide, like the engine's hook pointers they shadow ("true globals"
// in php-src's words): written only at module start-up and shutdown, which
// the engine runs on one thread in any build.
// The engine hooks found at installation; either may be none.
CompileFileFn SAVED_COMPILE_FILE = nullptr;
ExceptionHookFn SAVED_EXCEPTION_HOOK = nullptr;
// True while callvane's function is part of the engine's chain for that hook:
// from install until an uninstall that found it on top and put the saved one
// back. While another extension that wrapped it later still calls it, it
// stays linked and keeps chaining to the saved hook.
bool COMPILE_FILE_LINKED = false;
bool EXCEPTION_HOOK_LINKED = false;
bool ERROR_OBSERVER_REGISTERED = false;

// Whether an open span of the calling thread asks for events of `flag`. An
// open span means a running trace; events raised inside the profiler's own
// work (PHP functions it calls) are not the program's and are left out.
inline bool wanted(uint64_t flag) noexcept {
    const ThreadCells* c = THREAD_CELLS;
    return c && (c->active_feature_flags & flag) && !c->in_profiler_hook;
}

// --- errors ------------------------------------------------------------------

// The recorders stay out of line, so that a hook whose event is not asked for
// runs only its flag test and the chained call.
#define CALLVANE_RECORDER __attribute__((noinline))

CALLVANE_RECORDER void record_error(int type, const zend_string* file, uint32_t line, const zend_string* message) noexcept {
    try {
        RuntimeEvents& events = thread_runtime_events();
        const ErrorBucket::Kind bucket = ErrorBucket::of_type(type);
        if (events.wants_error_sample()) {
            ErrorSample sample{to_string(ErrorBucket::name(bucket)), zend::get_string_owned(file), line,
                               zend::get_string_owned(message)};
            events.record_error(bucket, &sample);
        } else {
            events.record_error(bucket, nullptr);
        }
    } catch (...) {
    }
}

// The engine calls its error observers for every error, before it decides
// between a user error handler and its own reporting, so errors that the
// program's handler takes are counted too.
void error_observer(int type, zend_string* file, uint32_t line, zend_string* message) noexcept {
    if (wanted(CallvaneFeatureFlags::ERRORS)) record_error(type, file, line, message);
}

// --- compilations ------------------------------------------------------------

uint64_t elapsed_micros(const timespec& start, const timespec& end) noexcept {
    int64_t sec = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t nsec = static_cast<int64_t>(end.tv_nsec) - static_cast<int64_t>(start.tv_nsec);
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    if (sec < 0) return 0;
    uint64_t micros = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(sec), uint64_t{1000000}, &micros)) return UINT64_MAX;
    if (__builtin_add_overflow(micros, static_cast<uint64_t>(nsec) / 1000, &micros)) return UINT64_MAX;
    return micros;
}

CALLVANE_RECORDER void record_compile(const zend_file_handle* handle, uint64_t micros) noexcept {
    try {
        RuntimeEvents& events = thread_runtime_events();
        if (events.wants_compiled_file() && handle && handle->filename) {
            String name = zend::get_string_owned(handle->filename);
            events.record_compile(name.empty() ? nullptr : &name, micros);
        } else {
            events.record_compile(nullptr, micros);
        }
    } catch (...) {
    }
}

// Compiles through the saved function with the monotonic clock around it. A
// fatal compile error leaves the saved function by the engine's bailout: it
// is caught here only to record the compilation, then the bailout goes on to
// the engine's own handler, as if nothing had been in between.
CALLVANE_RECORDER zend_op_array* timed_compile(zend_file_handle* handle, int type, CompileFileFn next) noexcept {
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    zend_op_array* volatile result = nullptr;
    volatile bool bailed_out = false;
    if (next) {
        zend_try {
            result = next(handle, type);
        } zend_catch {
            bailed_out = true;
        } zend_end_try();
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (wanted(CallvaneFeatureFlags::FILE_COMPILATION)) record_compile(handle, elapsed_micros(start, end));
    if (bailed_out) zend_bailout();
    return result;
}

zend_op_array* compile_file_hook(zend_file_handle* handle, int type) noexcept {
    const CompileFileFn next = SAVED_COMPILE_FILE;
    if (!wanted(CallvaneFeatureFlags::FILE_COMPILATION)) return next ? next(handle, type) : nullptr;
    return timed_compile(handle, type, next);
}

// --- exceptions --------------------------------------------------------------

// The value of a declared property straight from the object's slot (through
// a reference), or null when the class declares no such property or the slot
// is unset. Unlike a property read through the object handlers this never
// runs PHP code (__get), so the throw the hook sees stays the program's own.
const zval* declared_property(zend_object* object, zend_string* name) noexcept {
    const zend_class_entry* ce = object->ce;
    const auto* info = static_cast<const zend_property_info*>(zend_hash_find_ptr(&ce->properties_info, name));
    if (!info || (info->flags & ZEND_ACC_STATIC)) return nullptr;
#ifdef ZEND_ACC_VIRTUAL
    if (info->flags & ZEND_ACC_VIRTUAL) return nullptr;
#endif
    const zval* value = OBJ_PROP(object, info->offset);
    if (Z_TYPE_P(value) == IS_REFERENCE) value = Z_REFVAL_P(value);
    return Z_TYPE_P(value) == IS_UNDEF ? nullptr : value;
}

String string_property(zend_object* object, zend_string* name) {
    const zval* v = declared_property(object, name);
    return v && Z_TYPE_P(v) == IS_STRING ? zend::get_string_owned(Z_STR_P(v)) : String();
}

uint32_t line_property(zend_object* object) noexcept {
    const zval* v = declared_property(object, ZSTR_KNOWN(ZEND_STR_LINE));
    if (!v || Z_TYPE_P(v) != IS_LONG) return 0;
    const zend_long line = Z_LVAL_P(v);
    return line >= 0 && static_cast<uint64_t>(line) <= UINT32_MAX ? static_cast<uint32_t>(line) : 0;
}

CALLVANE_RECORDER void record_exception(zend_object* object) noexcept {
    try {
        RuntimeEvents& events = thread_runtime_events();
        if (!events.wants_exception_sample()) {
            events.record_exception(nullptr);
            return;
        }
        ExceptionSample sample;
        sample.class_name = zend::get_string_owned(object->ce->name);
        sample.message = string_property(object, ZSTR_KNOWN(ZEND_STR_MESSAGE));
        sample.file = string_property(object, ZSTR_KNOWN(ZEND_STR_FILE));
        sample.line = line_property(object);
        events.record_exception(&sample);
    } catch (...) {
    }
}

// Whether the object the hook got is an exception the program threw. The
// engine's unwinding of exit(), of a memory-limit error and of a destroyed
// fiber passes here too, with objects of internal classes whose property
// tables were never set up: those are not counted, and nothing that is not
// a Throwable is ever read.
inline bool thrown_by_program(zend_object* object) noexcept {
    return object && object->ce && !zend_is_unwind_exit(object) && !zend_is_graceful_exit(object) &&
           instanceof_function(object->ce, zend_ce_throwable);
}

void exception_hook(zend_object* object) noexcept {
    if (wanted(CallvaneFeatureFlags::EXCEPTIONS) && thrown_by_program(object)) record_exception(object);
    if (const ExceptionHookFn next = SAVED_EXCEPTION_HOOK) next(object);
}

}  // namespace

void install() {
    if (!ERROR_OBSERVER_REGISTERED) {
        zend_observer_error_register(error_observer);
        ERROR_OBSERVER_REGISTERED = true;
    }
    if (!COMPILE_FILE_LINKED) {
        if (zend_compile_file != compile_file_hook) {
            SAVED_COMPILE_FILE = zend_compile_file;
            zend_compile_file = compile_file_hook;
        }
        COMPILE_FILE_LINKED = true;
    }
    if (!EXCEPTION_HOOK_LINKED) {
        if (zend_throw_exception_hook != exception_hook) {
            SAVED_EXCEPTION_HOOK = zend_throw_exception_hook;
            zend_throw_exception_hook = exception_hook;
        }
        EXCEPTION_HOOK_LINKED = true;
    }
}

void uninstall() {
    if (COMPILE_FILE_LINKED && zend_compile_file == compile_file_hook) {
        zend_compile_file = SAVED_COMPILE_FILE;
        COMPILE_FILE_LINKED = false;
    }
    if (EXCEPTION_HOOK_LINKED && zend_throw_exception_hook == exception_hook) {
        zend_throw_exception_hook = SAVED_EXCEPTION_HOOK;
        EXCEPTION_HOOK_LINKED = false;
    }
}

}  // namespace callvane::runtime_hooks
