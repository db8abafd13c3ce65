// Value cells, on behalf of the library: 16-byte engine values allocated with
// the system malloc (boolean and string values), and their destruction.
#include "glue/zval_cells.h"

#include <stdlib.h>
#include <string.h>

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

}  // extern "C"
