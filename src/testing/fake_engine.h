// A fake of the engine functions of zend/engine.h for unit tests: function
// records with a name, a scope (class) name, flags, a file and a first line,
// and call frames pointing at them. Only linked into tests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "common/alloc.h"
#include "zend/engine.h"
#include "zend/zval_value.h"

namespace callvane::testing {

// Stands for a zend_string.
struct FakeString {
    String bytes;
};

// Stands for a zend_class_entry.
struct FakeClass {
    const FakeString* name = nullptr;
};

// Stands for a zend_function.
struct FakeFunction {
    const FakeString* name = nullptr;  // function_name, may be null
    const FakeClass* scope = nullptr;
    uint32_t fn_flags = 0;
    bool user = false;                  // type 2 (user function) vs internal
    const FakeString* file = nullptr;   // op_array.filename of a user function
    uint32_t line_start = 0;
};

// Stands for a zend_execute_data.
struct FakeFrame {
    const FakeFunction* func = nullptr;
    std::deque<ZvalValue> args;    // the arguments the caller passed (read by call detail)
    void* this_object = nullptr;   // the call's object, when any
};

// The facts of a call the way the entry point reads them from a frame.
zend::CallRef call_of(const FakeFrame& frame);

// Counters of what the fake was asked, for tests of the caches.
struct FakeEngineStats {
    uint64_t display_name_calls = 0;
    uint64_t own_name_calls = 0;
    uint64_t location_calls = 0;
    uint64_t string_cache_resets = 0;
};
FakeEngineStats& fake_engine_stats();

// Run by the fake json_encode of call detail, where PHP would run the
// program's jsonSerialize.
extern void (*FAKE_JSON_HOOK)();

// Owns fake records at stable addresses.
class FakeEngine {
public:
    const FakeString* str(std::string_view bytes);
    const FakeClass* cls(std::string_view name);
    // A function "name" (scope "cls" when given).
    FakeFunction* fn(std::string_view name, const FakeClass* scope = nullptr, uint32_t fn_flags = 0);
    // A user function with a file and first line.
    FakeFunction* user_fn(std::string_view name, std::string_view file, uint32_t line,
                          const FakeClass* scope = nullptr);
    FakeFrame* frame(const FakeFunction* func);

private:
    std::deque<FakeString> strings_;
    std::deque<FakeClass> classes_;
    std::deque<FakeFunction> functions_;
    std::deque<FakeFrame> frames_;
};

}  // namespace callvane::testing
