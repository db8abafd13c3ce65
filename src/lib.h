// The library's exported entry points, called by the module glue.
// Plain C linkage; arguments are pointers, integers and NUL-terminated texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CALLVANE_EXPORT __attribute__((visibility("default")))

CALLVANE_EXPORT void callvane_symbol_begin(void* execute_data);
CALLVANE_EXPORT void callvane_symbol_end(void* execute_data, void* return_value);
CALLVANE_EXPORT uint64_t callvane_sync_current_fiber(void* current_context, void* main_context);
CALLVANE_EXPORT uint64_t callvane_fiber_switch(void* from_context, void* to_context, void* main_context);
CALLVANE_EXPORT void callvane_enable_span(const char* name, int64_t flags);
CALLVANE_EXPORT void callvane_disable_span(const char* name);
CALLVANE_EXPORT void* callvane_get_data_internal(void);
CALLVANE_EXPORT void callvane_reset(void);
CALLVANE_EXPORT void callvane_set_attribute_internal(const char* key, const char* value);
CALLVANE_EXPORT uint64_t callvane_get_flags_internal(void);
CALLVANE_EXPORT void* callvane_version_internal(void);
CALLVANE_EXPORT uint32_t callvane_wire_version_internal(void);
CALLVANE_EXPORT void callvane_monitor_start(void);
CALLVANE_EXPORT void callvane_monitor_stop(void);
CALLVANE_EXPORT void callvane_runtime_events_install(void);
CALLVANE_EXPORT void callvane_runtime_events_uninstall(void);

// Not exported (the glue is linked into the same module): takes callvane's
// memory-manager handlers off the heap if they are still on top of it, after
// every extension's request shutdown and before the engine shuts the heap
// down (which it skips for a heap that still has custom handlers).
void callvane_heap_release(void);

// Process gates mirroring the open and draining span counts (read by the glue;
// one engine thread assumed, see structs/profiler.h).
extern uint32_t callvane_active_spans;
extern uint32_t callvane_draining_spans;

#ifdef __cplusplus
}
#endif

#define CALLVANE_VERSION "1.0.114"
#define CALLVANE_WIRE_VERSION 1u
