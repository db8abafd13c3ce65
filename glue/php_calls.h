// The library's own PHP calls, made by the glue on its behalf
// (glue/php_calls.cpp): a PHP function called or a property read with the
// program's error reporting kept out of it, and what the observer handlers do
// so that such a call leaves the program as it was (fiber switches, exit()'s
// unwinding).
#pragma once

#include <stddef.h>

#include "php.h"

BEGIN_EXTERN_C()

// Calls a PHP function by name with no object or the object of `object_cell`,
// and no argument or the one of `arg_cell`; the result is undefined when the
// engine did not set it.
zval callvane_zval_call_function(const char* name, zval* object_cell, zval* arg_cell);
// Reads a property of the object in `object_cell` the way
// zend_read_property does (silent, the object's own class as scope), quieted
// like callvane_zval_call_function; the result is a copy that the caller
// destroys, undefined when nothing was read or the read threw.
zval callvane_zval_read_property(zval* object_cell, const char* name, size_t length);
// Called by the observer's begin handler while callvane_unwind_left_pending
// is set: a PHP call of the library ended in exit()'s unwinding (or a
// destroyed fiber's), which the frame being begun must take over at once.
void callvane_unwind_after_begin(zend_execute_data* execute_data);
// A fiber switch: the quieting of a PHP call of the library that a fiber
// suspended in stays with that fiber.
void callvane_quiet_fiber_switch(const void* from, const void* to);
// Forgets those fibers (request start and end).
void callvane_quiet_reset(void);
// Gives zend_interrupt_function back at module shutdown.
void callvane_interrupt_release(void);

END_EXTERN_C()

extern bool callvane_unwind_left_pending;
