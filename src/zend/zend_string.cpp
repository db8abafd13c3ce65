#include "zend/zend_string.h"

#include "php.h"

#include "common/hash.h"
#include "common/utf8.h"
#include "zend/engine.h"

namespace callvane::zend {

namespace {

// Decoded texts of engine strings by address. Only interned strings are
// cached: they live at least until the end of the request (reset empties the
// cache then), while a request-allocated string can be freed and its address
// reused for other bytes within the request.
using StringCache = HashMap<const void*, String, FastIntHash>;
thread_local Box<StringCache> INTERNED_STRING_CACHE;

std::string_view bytes_of(const zend_string* s) { return std::string_view(ZSTR_VAL(s), ZSTR_LEN(s)); }

}  // namespace

String get_string_owned(const void* zstr) {
    if (!zstr) return String();
    return utf8::strict(bytes_of(static_cast<const zend_string*>(zstr)));
}

String get_string_interned(const void* zstr) {
    if (!zstr) return String();
    const auto* s = static_cast<const zend_string*>(zstr);
    if (!ZSTR_IS_INTERNED(s)) return utf8::strict(bytes_of(s));
    if (!INTERNED_STRING_CACHE) INTERNED_STRING_CACHE = make_box<StringCache>();
    auto it = INTERNED_STRING_CACHE->find(zstr);
    if (it != INTERNED_STRING_CACHE->end()) return it->second;
    String text = utf8::strict(bytes_of(s));
    INTERNED_STRING_CACHE->emplace(zstr, text);
    return text;
}

void reset_string_cache() {
    if (INTERNED_STRING_CACHE) {
        INTERNED_STRING_CACHE->clear();
    } else {
        INTERNED_STRING_CACHE = make_box<StringCache>();
    }
}

}  // namespace callvane::zend
