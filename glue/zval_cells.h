// Value cells: 16-byte engine values allocated with the system malloc, made
// and released by the glue on behalf of the library (glue/zval.cpp).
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

END_EXTERN_C()
