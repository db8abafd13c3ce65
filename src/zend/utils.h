// Calling PHP functions by name from the library.
#pragma once

#include <cstddef>
#include <string_view>

namespace callvane::zend::utils {

// Opaque 16-byte engine value returned by a PHP call; destroy with destroy().
struct PhpResult {
    alignas(8) unsigned char cell[16];
};

// Calls the named PHP function with no object and no argument or the one
// argument cell given (a zval* made by the glue). The program stays as it
// was: nothing is called while an exception is pending, an exception raised
// by the call is cleared (the result is then undefined), and the call runs
// with the profiler's re-entrancy guard set so that it is not profiled.
PhpResult call_php_function(std::string_view name, void* arg_cell = nullptr);
void destroy(PhpResult& result);

// True when extension_loaded("Zend OPcache") returns true.
bool is_opcache_loaded();

}  // namespace callvane::zend::utils

namespace callvane::zend {

// A value cell (malloc'd zval) holding a new engine string with these bytes;
// null when the cell cannot be allocated.
void* new_string_cell(const char* bytes, size_t length);

}  // namespace callvane::zend
