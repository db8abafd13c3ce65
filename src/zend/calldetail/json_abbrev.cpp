#include "zend/calldetail/json_abbrev.h"

#include "php.h"

#include "query_normalizer.h"
#include "zend/utils.h"
#include "zend/zend_string.h"

namespace callvane::query_normalizer {

namespace {

// The text of json_encode's result, taken before the result is destroyed;
// none when it is not a string. Runs after the PHP call, so the objects with
// destructors live only here.
std::optional<String> take_text(zend::utils::PhpResult& result) {
    const zval* z = reinterpret_cast<const zval*>(result.cell);
    std::optional<String> text;
    if (Z_TYPE_P(z) == IS_STRING) text.emplace(zend::get_string_owned(Z_STR_P(z)));
    zend::utils::destroy(result);
    return text;
}

}  // namespace

std::optional<String> encode_json_abbreviated(const void* value) {
    if (!value || Z_TYPE_P(static_cast<const zval*>(value)) == IS_UNDEF) return std::nullopt;
    // Nothing with a destructor is alive across the PHP call: it may bail out.
    zend::utils::PhpResult result = zend::utils::call_php_function("json_encode", const_cast<void*>(value));
    std::optional<String> text = take_text(result);
    if (!text) return text;
    return abbreviate_json(std::move(*text));
}

}  // namespace callvane::query_normalizer
