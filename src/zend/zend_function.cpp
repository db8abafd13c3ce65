// Display names and source locations of engine function records.
#include "php.h"

#include "zend/engine.h"
#include "zend/zend_string.h"

namespace callvane::zend {

// Builds "Foo::bar" for a function with a scope and plain "bar" without one. A null record gives
// the empty text.
String function_display_name(const void* f) {
    const auto* func = static_cast<const zend_function*>(f);
    if (!func) return String();
    String name = get_string_owned(func->common.function_name);
    const uint32_t closure_bits = ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE;
    // The class prefix is left out only when both closure flags are set; a record with just one of
    // them keeps it.
    if ((func->common.fn_flags & closure_bits) != closure_bits && func->common.scope) {
        String out = get_string_interned(func->common.scope->name);
        out.append("::");
        out.append(name);
        return out;
    }
    return name;
}

// The view points into the engine's string and is not checked for UTF-8, so it must not outlive
// that string.
std::string_view function_name_bytes(const void* f) noexcept {
    const auto* func = static_cast<const zend_function*>(f);
    if (!func || !func->common.function_name) return {};
    return std::string_view(ZSTR_VAL(func->common.function_name), ZSTR_LEN(func->common.function_name));
}

// Having no name gives nullopt, while a name that is not valid UTF-8 gives an empty text.
std::optional<String> function_own_name(const void* f) {
    const auto* func = static_cast<const zend_function*>(f);
    if (!func || !func->common.function_name) return std::nullopt;
    return get_string_owned(func->common.function_name);
}

SourceView source_location_view(const void* ex) noexcept {
    SourceView v;
    const auto* execute_data = static_cast<const zend_execute_data*>(ex);
    // Only user functions have a valid op_array in the function union.
    if (!execute_data || !execute_data->func || execute_data->func->type != ZEND_USER_FUNCTION) return v;
    const zend_op_array& op_array = execute_data->func->op_array;
    if (op_array.filename && ZSTR_LEN(op_array.filename) > 0) {
        v.file_source = op_array.filename;
        v.file = std::string_view(ZSTR_VAL(op_array.filename), ZSTR_LEN(op_array.filename));
    }
    // This is the line where the function's declaration starts, not the one being executed, and it
    // is set even without a file name.
    v.line = op_array.line_start;
    return v;
}

}  // namespace callvane::zend
