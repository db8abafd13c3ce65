#include "zend/utils.h"

#include <cstring>

#include "php.h"

#include "common/thread_cells.h"
#include "glue/php_calls.h"
#include "glue/zval_cells.h"
#include "zend/zval.h"

namespace callvane::zend::utils {

static_assert(sizeof(zval) == sizeof(PhpResult), "engine value cells are 16 bytes");

PhpResult call_php_function(std::string_view name, void* arg_cell) {
    PhpResult out;
    std::memset(out.cell, 0, sizeof out.cell);  // undefined value
    if (name.empty() || name.size() > 255 || std::memchr(name.data(), 0, name.size())) return out;
    char cname[256];
    std::memcpy(cname, name.data(), name.size());
    cname[name.size()] = '\0';

    ThreadCells& cells = thread_cells();
    const bool was_guarded = cells.in_profiler_hook;
    cells.in_profiler_hook = true;
    zval result = callvane_zval_call_function(cname, nullptr, static_cast<zval*>(arg_cell));
    cells.in_profiler_hook = was_guarded;

    std::memcpy(out.cell, &result, sizeof result);
    return out;
}

void destroy(PhpResult& result) {
    callvane_zval_ptr_dtor(reinterpret_cast<zval*>(result.cell));
    std::memset(result.cell, 0, sizeof result.cell);
}

bool is_opcache_loaded() {
    zval* arg = callvane_zval_new_string("Zend OPcache");
    if (!arg) return false;
    PhpResult res = call_php_function("extension_loaded", arg);
    const zval* z = reinterpret_cast<const zval*>(res.cell);
    const bool loaded = Z_TYPE_P(z) == IS_TRUE;
    destroy(res);
    callvane_zval_free(arg);
    return loaded;
}

}  // namespace callvane::zend::utils

namespace callvane::zend {

void* new_string_cell(const char* bytes, size_t length) { return callvane_zval_new_stringl(bytes, length); }

}  // namespace callvane::zend
