// What the profiler reads from the engine, declared without engine headers.
// The implementations live in zend/*.cpp (the only library folder that
// includes PHP headers); unit tests link a fake engine instead
// (src/testing/fake_engine.*).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"

namespace callvane::zend {

// The facts of one observed call that call begin needs, read in place from
// the engine's call frame by the entry point.
struct CallRef {
    const void* execute_data = nullptr;  // zend_execute_data*
    const void* func = nullptr;          // zend_function* (never null for an observed call)
    uint32_t fn_flags = 0;               // func->common.fn_flags
    const void* name = nullptr;          // func->common.function_name (zend_string*), may be null
    const void* scope = nullptr;         // func->common.scope (zend_class_entry*), may be null
};

// Display name of a function record: "Class::name", or the name alone
// (closures made from callables, unscoped functions). Strict UTF-8 rule.
String function_display_name(const void* func);

// The function's own name without class; nullopt when it has none, empty
// when it is not valid UTF-8.
std::optional<String> function_own_name(const void* func);
// The bytes of the function's own name as the engine holds them (not
// checked for UTF-8; empty when it has none), read in place.
std::string_view function_name_bytes(const void* func) noexcept;

// File and first line of a user function's frame, read in place: `file`
// views the engine's file name string (`file_source` is that string's address,
// null for internal functions, eval'd code and empty names; the bytes are not
// checked for UTF-8 here, the string pool does that) and `line` is 0 when
// there is none.
struct SourceView {
    const void* file_source = nullptr;
    std::string_view file;
    uint32_t line = 0;
};
SourceView source_location_view(const void* execute_data) noexcept;

// Empties the per-thread cache of decoded class names.
void reset_string_cache();

}  // namespace callvane::zend
