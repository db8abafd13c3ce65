#include "interning/string_pool.h"

namespace callvane {

namespace {
thread_local Box<StringPool> STRING_POOL;
}

SharedStr StringPool::intern(std::string_view text) {
    auto it = map_.find(text);
    if (it != map_.end()) return it->second;
    SharedStr copy = make_shared_str(text);
    map_.emplace(std::string_view(*copy), copy);
    return copy;
}

SharedStr StringPool::intern(String&& text) {
    auto it = map_.find(std::string_view(text));
    if (it != map_.end()) return it->second;
    SharedStr copy = make_shared_str(std::move(text));
    map_.emplace(std::string_view(*copy), copy);
    return copy;
}

StringPool& thread_string_pool() {
    if (!STRING_POOL) STRING_POOL = make_box<StringPool>();
    return *STRING_POOL;
}

}  // namespace callvane
