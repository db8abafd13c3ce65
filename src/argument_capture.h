// Argument capture: the per-thread settings that name the PHP functions whose
// call arguments are recorded, and the rendering of those arguments as short
// texts with secrets masked ("arg1" ... "arg10" on the call's frame).
//
// Nothing in the extension adds names to the set: it starts empty and every
// reset empties it again, so capture stays dormant until a caller fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane {
struct Symbol;
class ZvalValue;

namespace argument_capture {

// Substrings that mark a string argument as secret, tested on its lower-case copy.
inline constexpr std::string_view REDACTION_WORDS[] = {
    "password", "passwd", "secret", "token", "api_key", "apikey",
    "api-key", "auth", "bearer", "credential", "private",
};
inline constexpr std::string_view REDACTED = "[REDACTED]";
// Never more argument keys than this, whatever max_args says.
inline constexpr uint32_t MAX_ARG_KEYS = 10;

struct ArgumentCaptureConfig {
    HashSet<String, SeededStrHash, StrEq> capture_functions;
    size_t max_string_len = 100;
    uint32_t max_args = 5;

    static ArgumentCaptureConfig defaults() { return ArgumentCaptureConfig(); }
};

// The calling thread's settings, created with the defaults on first use.
ArgumentCaptureConfig& config();

// True when the name is in the thread's capture set.
bool is_captured(std::string_view function_name);

// Adds a name to the thread's set (the extension itself never calls it).
void add_function(std::string_view function_name);

// Empties the thread's set; the limits stay.
void clear_functions();

// The metadata key of argument i (1 ... 10).
std::string_view arg_key(uint32_t i) noexcept;

// True when the string holds one of the redaction words, letter case aside.
bool is_secret(std::string_view s) noexcept;

// The captured text of one argument value.
String render_captured_value(const ZvalValue& value, size_t max_string_len);

// Attaches "arg1" ... "argN" for the first N of `count` values, N being the
// smaller of max_args, count and 10.
void capture_values(Symbol& frame, const ZvalValue* values, size_t count, const ArgumentCaptureConfig& cfg);

// Reads the arguments of an engine call frame (zend_execute_data*) and
// attaches them to `frame` under the thread's settings.
void capture_arguments(Symbol& frame, const void* execute_data);

// A copy of one argument cell for rendering (arrays without their items);
// read against the engine in zend/argument_capture_args.cpp.
ZvalValue read_argument(const void* zval);

}  // namespace argument_capture
}  // namespace callvane
