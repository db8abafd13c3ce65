// Value cells and PHP calls by name, on behalf of the library.
#include "glue/zval_cells.h"

#include <stdlib.h>
#include <string.h>

#include "ext/json/php_json.h"
#include "zend_exceptions.h"

namespace {

// While the library's own PHP call runs, errors it raises reach neither the
// program's output and log, nor error_get_last(), nor the program's error
// handler: the engine's error callback is swapped for one that drops them,
// and the user handler is masked. A fatal error still ends the request the
// way PHP ends it: the program's callback and mask are put back first and the
// error goes to that callback. These are plain values, so a request that
// ends inside the call (by longjmp) leaves nothing half restored.
using ErrorCallback = void (*)(int, zend_string*, const uint32_t, zend_string*);
ErrorCallback PROGRAM_ERROR_CB = nullptr;  // the callback the outermost call replaced
int PROGRAM_USER_HANDLER_MASK = 0;

void quiet_error_cb(int type, zend_string* file, const uint32_t line, zend_string* message) {
    if (!(type & E_FATAL_ERRORS)) return;
    zend_error_cb = PROGRAM_ERROR_CB;
    EG(user_error_handler_error_reporting) = PROGRAM_USER_HANDLER_MASK;
    PROGRAM_ERROR_CB(type, file, line, message);
    // Still here (E_DONT_BAIL): quiet again for the rest of the call.
    zend_error_cb = quiet_error_cb;
    EG(user_error_handler_error_reporting) = 0;
}

}  // namespace

extern "C" {

zval* callvane_zval_new_bool(int32_t value) {
    zval* cell = static_cast<zval*>(malloc(sizeof(zval)));
    if (!cell) return nullptr;
    if (value) {
        ZVAL_TRUE(cell);
    } else {
        ZVAL_FALSE(cell);
    }
    return cell;
}

zval* callvane_zval_new_stringl(const char* bytes, size_t length) {
    // The cell is taken before the string is made, so that a failed malloc
    // makes no engine string; the string is made last because its request
    // allocation may end the request (memory limit) by longjmp.
    zval* cell = static_cast<zval*>(malloc(sizeof(zval)));
    if (!cell) return nullptr;
    ZVAL_UNDEF(cell);
    ZVAL_STR(cell, zend_string_init(bytes ? bytes : "", bytes ? length : 0, 0));
    return cell;
}

zval* callvane_zval_new_string(const char* text) {
    return callvane_zval_new_stringl(text, text ? strlen(text) : 0);
}

void callvane_zval_free(zval* cell) {
    if (!cell) return;
    zval_ptr_dtor(cell);
    free(cell);
}

void callvane_zval_ptr_dtor(zval* value) {
    if (value) zval_ptr_dtor(value);
}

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

    // The program's JSON error state (json_last_error()) is not ours to change.
    php_json_error_code saved_json_error = JSON_G(error_code);
    int saved_encoder_depth = JSON_G(encoder_depth);
    // Nor are its errors, warnings and notices (see quiet_error_cb).
    ErrorCallback saved_error_cb = zend_error_cb;
    int saved_user_handler_mask = EG(user_error_handler_error_reporting);
    if (saved_error_cb != quiet_error_cb) {
        PROGRAM_ERROR_CB = saved_error_cb;
        PROGRAM_USER_HANDLER_MASK = saved_user_handler_mask;
    }
    zend_error_cb = quiet_error_cb;
    EG(user_error_handler_error_reporting) = 0;

    zend_call_function(&fci, nullptr);

    zend_error_cb = saved_error_cb;
    EG(user_error_handler_error_reporting) = saved_user_handler_mask;
    JSON_G(error_code) = saved_json_error;
    JSON_G(encoder_depth) = saved_encoder_depth;
    zval_ptr_dtor(&fname);

    // An exception raised by the call (unknown function, a throwing
    // jsonSerialize) is ours: clear it, and the result is undefined.
    if (EG(exception)) {
        zend_clear_exception();
        zval_ptr_dtor(&result);
        ZVAL_UNDEF(&result);
    }
    return result;
}

}  // extern "C"
