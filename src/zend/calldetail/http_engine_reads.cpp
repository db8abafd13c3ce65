// The parts of the HTTP call detail that read engine records or call PHP:
// curl_getinfo for curl_exec and the "name" property of an AWS command.
#include "php.h"
#include "zend_exceptions.h"

#include "glue/php_calls.h"
#include "calldetail/location_cut.h"
#include "calldetail/frame_watch.h"
#include "calldetail/trace_recorders.h"
#include "zend/utils.h"
#include "zend/zval.h"

namespace callvane::trace_callbacks {

namespace {

// The display text of one entry of an engine array, when present.
void record_entry_display(Symbol& frame, MetaKey key, const HashTable* info, const char* entry, size_t len) {
    const zval* v = zend_hash_str_find(info, entry, len);
    if (v) frame.set_meta_owned(key, ZvalExt::to_value(v).display());
}

// True for a handle of the curl extension (an object of its internal class
// CurlHandle); curl_getinfo is asked about nothing else.
bool is_curl_handle(const zval* v) {
    if (!v || Z_TYPE_P(v) != IS_OBJECT) return false;
    const zend_class_entry* ce = Z_OBJCE_P(v);
    return ce->type == ZEND_INTERNAL_CLASS && zend_string_equals_literal(ce->name, "CurlHandle");
}

// Reads curl_getinfo's array. Kept apart from the PHP call so that no text
// is alive while PHP runs.
void record_curl_info(Symbol& frame, const zval* info) {
    if (Z_TYPE_P(info) != IS_ARRAY) return;
    const HashTable* ht = Z_ARRVAL_P(info);
    const zval* url = zend_hash_str_find(ht, ZEND_STRL("url"));
    if (url && Z_TYPE_P(url) == IS_STRING) {
        frame.set_meta_owned("url", location::cut_url(ZvalExt::to_value(url).as_string()));
    }
    record_entry_display(frame, "http_status", ht, ZEND_STRL("http_code"));
    record_entry_display(frame, "http_method", ht, ZEND_STRL("effective_method"));
    record_entry_display(frame, "curl_time", ht, ZEND_STRL("total_time"));
    record_entry_display(frame, "bytes_down", ht, ZEND_STRL("size_download"));
}

}  // namespace

// The figures the handle holds when the transfer begins (those of its
// previous transfer, if any).
void record_curl_exec(Symbol& frame, const TracedCall& call) {
    const zval* handle = static_cast<const zval*>(arg(call.execute_data, 1));
    if (!is_curl_handle(handle)) return;
    const FrameWatch watch;
    zend::utils::PhpResult info = zend::utils::call_php_function("curl_getinfo", const_cast<zval*>(handle));
    if (watch.alive()) record_curl_info(frame, reinterpret_cast<const zval*>(info.cell));
    zend::utils::destroy(info);
}

std::optional<String> object_name_property(const void* cell) {
    zval* v = const_cast<zval*>(static_cast<const zval*>(cell));
    if (!v || Z_TYPE_P(v) != IS_OBJECT) return std::nullopt;
    // A __get may run here: it is not profiled (the guard is set), and the
    // glue keeps what it raises or throws from the program.
    zval read = callvane_zval_read_property(v, "name", sizeof("name") - 1);
    std::optional<String> out;
    if (Z_TYPE(read) == IS_STRING) out = ZvalExt::to_value(&read).as_string();
    zval_ptr_dtor(&read);
    return out;
}

}  // namespace callvane::trace_callbacks
