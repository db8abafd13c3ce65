// Unit tests run without PHP: json_encode cannot be called, so document and
// search queries get no JSON text there.
#include "testing/fake_engine.h"
#include "calldetail/trace_recorders.h"

namespace callvane::testing {
void (*FAKE_JSON_HOOK)() = nullptr;
}

namespace callvane::query_normalizer {

std::optional<String> encode_json_abbreviated(const void*) {
    if (testing::FAKE_JSON_HOOK) testing::FAKE_JSON_HOOK();
    return std::nullopt;
}

}  // namespace callvane::query_normalizer
