// Unit tests run without PHP: json_encode cannot be called, so document and
// search queries get no JSON text there.
#include "zend/trace_recorders.h"

namespace callvane::query_normalizer {

std::optional<String> encode_json_abbreviated(const void*) { return std::nullopt; }

}  // namespace callvane::query_normalizer
