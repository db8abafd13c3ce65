// Value cells: 16-byte engine values allocated with the system malloc, made
// and released by the glue on behalf of the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "php.h"

BEGIN_EXTERN_C()

zval* callvane_zval_new_bool(int32_t value);
zval* callvane_zval_new_string(const char* text);
zval* callvane_zval_new_stringl(const char* bytes, size_t length);
void callvane_zval_free(zval* cell);
void callvane_zval_ptr_dtor(zval* value);
// Calls a PHP function by name with no object or the object of `object_cell`,
// and no argument or the one of `arg_cell`; the result is undefined when the
// engine did not set it.
zval callvane_zval_call_function(const char* name, zval* object_cell, zval* arg_cell);

END_EXTERN_C()
