/*
 * Stores classifications so that each address has one entry, which the index finds by its position
 * in the entry list, and drops the function-id cache's older answer for that record.
 */
#include "zend/magic_method_cache.h"

#include "structs/profiler.h"

namespace callvane {

void MagicMethodCache::insert(const void* func, const void* name, std::optional<MagicMethodKind> kind) {
    Entry e;
    e.name = name;
    e.kind = kind ? static_cast<int8_t>(kind->kind) : int8_t{-1};
    const auto addr = reinterpret_cast<uintptr_t>(func);
    const uint32_t pos = index_.find(addr);
    if (pos != FlatIndexMap::NONE) {
        entries_[pos] = e;
        return;
    }
    entries_.push_back(e);
    // The index holds the position just pushed: the first entry gets 0.
    index_.assign(addr, static_cast<uint32_t>(entries_.size() - 1));
}

namespace magic_method_cache {
void insert(const void* func, const void* name, std::optional<MagicMethodKind> kind) {
    ThreadProfiler& p = thread_profiler();
    p.magic_method_cache().insert(func, name, kind);
    p.func_id_cache().forget_magic(func);  // call begin asks again on the next call
}
}  // namespace magic_method_cache

}  // namespace callvane
