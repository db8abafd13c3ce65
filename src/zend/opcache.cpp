#include "zend/opcache.h"

#include "php.h"

#include "glue/zval_cells.h"
#include "structs/profiler.h"
#include "zend/utils.h"

namespace callvane::opcache {

namespace {

constexpr int64_t FLAG_OPCACHE = 0x400000;

// json_encode of the array that `fn` returns (called with `arg`, or with no
// argument), read by `read`. Only engine values live across the PHP calls;
// the text is read once they are done.
template <class Read>
auto fetch_json(const char* fn, zval* arg, Read read) -> decltype(read(std::string_view())) {
    if (!zend::utils::is_opcache_loaded()) return std::nullopt;
    zend::utils::PhpResult array = zend::utils::call_php_function(fn, arg);
    if (Z_TYPE_P(reinterpret_cast<zval*>(array.cell)) != IS_ARRAY) {
        zend::utils::destroy(array);
        return std::nullopt;
    }
    zend::utils::PhpResult json = zend::utils::call_php_function("json_encode", reinterpret_cast<zval*>(array.cell));
    zend::utils::destroy(array);
    const zval* text = reinterpret_cast<const zval*>(json.cell);
    if (Z_TYPE_P(text) != IS_STRING) {
        zend::utils::destroy(json);
        return std::nullopt;
    }
    auto out = read(std::string_view(Z_STRVAL_P(text), Z_STRLEN_P(text)));
    zend::utils::destroy(json);
    return out;
}

}  // namespace

std::optional<RawOpcacheStatus> fetch_status() {
    // Without the per-script list.
    zval* no_scripts = callvane_zval_new_bool(0);
    if (!no_scripts) return std::nullopt;
    std::optional<RawOpcacheStatus> status = fetch_json("opcache_get_status", no_scripts, read_status);
    callvane_zval_free(no_scripts);
    return status;
}

std::optional<OpcacheConfig> fetch_configuration() {
    std::optional<RawOpcacheConfiguration> raw = fetch_json("opcache_get_configuration", nullptr, read_configuration);
    if (!raw) return std::nullopt;
    return std::move(raw->directives);
}

void take_baseline(int64_t flags) {
    if (thread_profiler().has_trace_start()) return;
    if (flags != 0 && (flags & FLAG_OPCACHE) == 0) return;
    const std::optional<RawOpcacheStatus> status = fetch_status();
    if (status) {
        set_baseline(OpcacheBaseline{status->opcache_statistics.hits, status->opcache_statistics.misses});
    } else {
        set_baseline(std::nullopt);
    }
}

void fetch_stats(std::optional<OpcacheStats>& out) {
    out.reset();
    const std::optional<RawOpcacheStatus> status = fetch_status();
    if (!status) return;
    // The configuration is the last PHP call: what it gives is the only
    // object with a destructor, and it is made after the call.
    out = make_stats(*status, baseline(), fetch_configuration());
}

}  // namespace callvane::opcache
