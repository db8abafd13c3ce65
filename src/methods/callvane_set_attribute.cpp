/*
 * Keeps a per-thread attribute map that accepts writes only while the thread's profiler has
 * containers.
 */
#include "methods/callvane_set_attribute.h"

#include "structs/profiler.h"

namespace callvane::methods {

namespace {
thread_local Box<AttributeMap> ATTRIBUTES;

// Reading or clearing before the first write also comes through here and creates the map, so the
// box is not null when dereferenced.
AttributeMap& attribute_map() {
    if (!ATTRIBUTES) ATTRIBUTES = make_box<AttributeMap>();
    return *ATTRIBUTES;
}
}  // namespace

void set_attribute(std::string_view key, std::string_view value) {
    if (thread_profiler().containers().empty()) return;
    AttributeMap& map = attribute_map();
    auto it = map.find(key);
    if (it != map.end()) {
        it->second.assign(value.data(), value.size());
    } else {
        map.emplace(to_string(key), to_string(value));
    }
}

const AttributeMap& attributes() { return attribute_map(); }

void clear_attributes() { attribute_map().clear(); }

}  // namespace callvane::methods
