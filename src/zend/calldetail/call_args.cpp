// The argument readers of call detail, against the engine's call frame.
#include <charconv>

#include "php.h"

#include "calldetail/trace_recorders.h"
#include "zend/zend_string.h"
#include "zend/zval_value.h"

namespace callvane::trace_callbacks {

uint32_t arg_count(const void* execute_data) noexcept {
    const auto* ex = static_cast<const zend_execute_data*>(execute_data);
    return ex ? ZEND_CALL_NUM_ARGS(ex) : 0;
}

// Arguments are numbered from 1. The result points into the frame, so it is valid only while the
// frame is; 0, a number past the count or a null frame gives null.
const void* arg(const void* execute_data, uint32_t n) noexcept {
    auto* ex = const_cast<zend_execute_data*>(static_cast<const zend_execute_data*>(execute_data));
    if (!ex || n == 0 || n > ZEND_CALL_NUM_ARGS(ex)) return nullptr;
    const zend_function* func = ex->func;
    if (func && ZEND_USER_CODE(func->type)) {
        // A user function's arguments beyond the ones it declares were moved
        // behind its compiled variables and temporaries when the call began.
        const uint32_t declared = func->op_array.num_args;
        // Variable slots count from 0. With 2 declared parameters, last_var 4 and T 3, argument 3
        // is in slot 7 and argument 4 in slot 8. Reading them as ordinary arguments would return
        // locals or temporaries instead.
        if (n > declared) return ZEND_CALL_VAR_NUM(ex, func->op_array.last_var + func->op_array.T + (n - 1 - declared));
    }
    return ZEND_CALL_ARG(ex, n);
}

// Nothing is converted: an integer gives none, and so does a reference to a string, because its
// type is IS_REFERENCE.
std::optional<String> string_arg(const void* execute_data, uint32_t n) {
    const auto* zv = static_cast<const zval*>(arg(execute_data, n));
    if (!zv || Z_TYPE_P(zv) != IS_STRING) return std::nullopt;
    return zend::get_string_owned(Z_STR_P(zv));
}

// Length in bytes, read from the string's header without copying the text.
std::optional<size_t> string_arg_length(const void* execute_data, uint32_t n) noexcept {
    const auto* zv = static_cast<const zval*>(arg(execute_data, n));
    if (!zv || Z_TYPE_P(zv) != IS_STRING) return std::nullopt;
    return Z_STRLEN_P(zv);
}

// Writes one text for whatever type the cell has. A null cell leaves the key unset, while a PHP
// null is recorded as "null".
void record_zval_meta(Symbol& frame, MetaKey key, const void* zval_cell) {
    const auto* zv = static_cast<const zval*>(zval_cell);
    if (!zv) return;
    switch (Z_TYPE_P(zv)) {
        case IS_STRING: frame.set_meta_owned(key, zend::get_string_owned(Z_STR_P(zv))); return;
        case IS_NULL: frame.set_meta_fixed(key, "null"); return;
        // The engine keeps false and true as two separate types, so the type alone gives the text.
        case IS_FALSE: frame.set_meta_fixed(key, "false"); return;
        case IS_TRUE: frame.set_meta_fixed(key, "true"); return;
        case IS_LONG: {
            // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the
            // conversion always fits and its error code needs no check.
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(Z_LVAL_P(zv)));
            frame.set_meta_owned(key, String(buf, res.ptr));
            return;
        }
        case IS_DOUBLE: frame.set_meta_owned(key, format_double_shortest(Z_DVAL_P(zv))); return;
        case IS_ARRAY: frame.set_meta_fixed(key, "Array"); return;
        case IS_OBJECT: frame.set_meta_fixed(key, "Object"); return;
        case IS_RESOURCE: frame.set_meta_fixed(key, "Resource"); return;
        // References are not followed, so the value behind a by-reference argument is not
        // recorded.
        case IS_REFERENCE: frame.set_meta_fixed(key, "Reference"); return;
        default: frame.set_meta_fixed(key, "undefined"); return;
    }
}

void* this_object(const void* execute_data) noexcept {
    auto* ex = const_cast<zend_execute_data*>(static_cast<const zend_execute_data*>(execute_data));
    if (!ex) return nullptr;
    // This holds an object only in a method call on one; in a static call it can hold the class
    // instead. The pointer is borrowed, with no reference added.
    return Z_TYPE(ex->This) == IS_OBJECT ? Z_OBJ(ex->This) : nullptr;
}

bool value_is_object(const void* zval_cell) noexcept {
    const auto* zv = static_cast<const zval*>(zval_cell);
    return zv && Z_TYPE_P(zv) == IS_OBJECT;
}

void* value_object(const void* zval_cell) noexcept {
    const auto* zv = static_cast<const zval*>(zval_cell);
    return zv && Z_TYPE_P(zv) == IS_OBJECT ? Z_OBJ_P(zv) : nullptr;
}

bool value_is_string(const void* zval_cell) noexcept {
    const auto* zv = static_cast<const zval*>(zval_cell);
    return zv && Z_TYPE_P(zv) == IS_STRING;
}

// Matches the value false alone: null, 0 and an empty string do not count.
bool value_is_false(const void* zval_cell) noexcept {
    const auto* zv = static_cast<const zval*>(zval_cell);
    return zv && Z_TYPE_P(zv) == IS_FALSE;
}

}  // namespace callvane::trace_callbacks
