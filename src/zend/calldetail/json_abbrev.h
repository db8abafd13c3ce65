// The JSON text of a PHP value, as PHP's json_encode writes it, with long
// arrays shortened and the length capped (see query_normalizer.h).
#pragma once

#include <optional>

#include "common/alloc.h"

namespace callvane::query_normalizer {

// `value` is the zval* of a call argument (read, never changed). None when
// json_encode gives no string (a value it cannot encode, a throwing
// jsonSerialize, an exception already pending). The program's state is left
// as it was: no exception of ours stays pending and json_last_error() keeps
// its value. PHP code runs inside: the caller must hold nothing with a
// destructor across this call.
std::optional<String> encode_json_abbreviated(const void* value);

}  // namespace callvane::query_normalizer
