// Unit tests run without PHP: curl_getinfo cannot be called and objects have
// no properties, so these two readers record nothing there.
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

void record_curl_exec(Symbol&, const TracedCall&) {}

std::optional<String> object_name_property(const void*) { return std::nullopt; }

}  // namespace callvane::trace_callbacks
