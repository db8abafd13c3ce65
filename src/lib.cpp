// The exported entry points of the profiling library (the two per-call entry
// points live in zend/call_entry.cpp, which reads engine records).
// No C++ exception leaves an entry point: each body runs inside a catch-all.
#include "lib.h"

#include <cstring>

#include "common/utf8.h"
#include "fiber_tracking.h"
#include "methods/callvane_reset.h"
#include "methods/callvane_set_attribute.h"
#include "monitor/monitor.h"
#include "payload_build.h"
#include "structs/profiler.h"
#include "zend/memory_tracking.h"
#include "zend/opcache.h"
#include "zend/runtime_hooks.h"
#include "zend/utils.h"

namespace {

// Runs a body and drops whatever it throws. Callers set their result before the call, so after an
// exception they return that starting value: 0 for an id or flags, null for a cell.
template <class F>
void guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// Needs a non-null, NUL-terminated text, since strlen reads up to the first NUL; the entry points
// check for null before they call it.
callvane::String lossy_text(const char* text) { return callvane::utf8::lossy(std::string_view(text, std::strlen(text))); }

}  // namespace

extern "C" {

uint64_t callvane_sync_current_fiber(void* current_context, void* main_context) {
    uint64_t id = 0;
    guarded([&] { id = callvane::fiber_tracking::sync_current_fiber(current_context, main_context); });
    // 0 is also the main context's id, so a caller cannot tell a failed lookup from the main
    // context.
    return id;
}

uint64_t callvane_fiber_switch(void* from_context, void* to_context, void* main_context) {
    uint64_t id = 0;
    guarded([&] { id = callvane::fiber_tracking::fiber_switch(from_context, to_context, main_context); });
    return id;
}

void callvane_enable_span(const char* name, int64_t flags) {
    if (!name) return;
    guarded([&] {
        callvane::monitor::start_workers();
        // Calls PHP functions: before anything with a destructor is made.
        callvane::opcache::take_baseline(flags);
        // Made only after the baseline is taken: a fatal error in PHP code leaves by longjmp,
        // which runs no destructors, and a string already made here would leak.
        callvane::String text = lossy_text(name);
        // The cast keeps the bit pattern, so a flags argument of -1 arrives as all 64 bits set.
        callvane::thread_profiler().enable_span(text, static_cast<uint64_t>(flags));
    });
}

void callvane_disable_span(const char* name) {
    if (!name) return;
    // The same conversion as in callvane_enable_span, so a name with invalid UTF-8 bytes becomes
    // the same text in both calls.
    guarded([&] { callvane::thread_profiler().disable_span(lossy_text(name)); });
}

void callvane_set_attribute_internal(const char* key, const char* value) {
    // A null key or value makes the whole call do nothing; an empty text is passed on.
    if (!key || !value) return;
    guarded([&] { callvane::methods::set_attribute(lossy_text(key), lossy_text(value)); });
}

uint64_t callvane_get_flags_internal(void) {
    uint64_t flags = 0;
    guarded([&] { flags = callvane::thread_profiler().stored_flags_union(); });
    return flags;
}

void callvane_reset(void) {
    guarded([] { callvane::methods::reset_thread(); });
}

void* callvane_get_data_internal(void) {
    void* cell = nullptr;
    guarded([&] { cell = callvane::payload_build::get_data_cell(); });
    return cell;
}

void* callvane_version_internal(void) {
    void* cell = nullptr;
    // sizeof counts the closing NUL of the literal, so the length is one less: 7 for "1.0.114".
    guarded([&] { cell = callvane::zend::new_string_cell(CALLVANE_VERSION, sizeof(CALLVANE_VERSION) - 1); });
    return cell;
}

uint32_t callvane_wire_version_internal(void) { return CALLVANE_WIRE_VERSION; }

void callvane_monitor_start(void) {
    // callvane_enable_span makes this same call, so workers may be asked to start more than once.
    guarded([] { callvane::monitor::start_workers(); });
}

void callvane_monitor_stop(void) {
    guarded([] { callvane::monitor::stop_workers(); });
}

void callvane_heap_release(void) { callvane::memory_tracking::remove_handlers(); }

void callvane_runtime_events_install(void) {
    guarded([] { callvane::runtime_hooks::install(); });
}

void callvane_runtime_events_uninstall(void) {
    guarded([] { callvane::runtime_hooks::uninstall(); });
}

}  // extern "C"
