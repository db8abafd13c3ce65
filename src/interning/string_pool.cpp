/*
 * Keeps one shared copy per distinct text, found by hash and then by content. File names read from
 * engine memory first try a 64-slot cache by source address, and reach the UTF-8 check and the map
 * only on a miss.
 */
#include "interning/string_pool.h"

#include "common/utf8.h"

namespace callvane {

namespace {
thread_local Box<StringPool> STRING_POOL;
}

SharedStr StringPool::intern(std::string_view text) {
    const uint64_t hash = hash_str(text);
    auto it = map_.find(Key{text, hash});
    if (it != map_.end()) return it->second;
    SharedStr copy = make_shared_str(text);
    // The key must view the pooled copy, not the caller's text, which may be gone after this call.
    map_.emplace(Key{std::string_view(*copy), hash}, copy);
    return copy;
}

SharedStr StringPool::intern(String&& text) {
    const uint64_t hash = hash_str(text);
    auto it = map_.find(Key{std::string_view(text), hash});
    if (it != map_.end()) return it->second;
    SharedStr copy = make_shared_str(std::move(text));
    map_.emplace(Key{std::string_view(*copy), hash}, copy);
    return copy;
}

SharedStr StringPool::intern_valid_from(const void* source, std::string_view text) {
    const auto addr = reinterpret_cast<uintptr_t>(source);
    // The shift by 58 leaves the top 6 bits of the product, an index from 0 to 63.
    Recent& r = recent_[((addr >> 4) * 0x9e3779b97f4a7c15ULL) >> 58];
    if (r.source == source && r.text && std::string_view(*r.text) == text) return r.text;
    if (!utf8::is_valid(text)) return nullptr;
    SharedStr pooled = intern(text);
    r.source = source;
    r.text = pooled;
    return pooled;
}

StringPool& thread_string_pool() {
    if (!STRING_POOL) STRING_POOL = make_box<StringPool>();
    return *STRING_POOL;
}

}  // namespace callvane
