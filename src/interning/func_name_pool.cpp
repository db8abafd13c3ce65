#include "interning/func_name_pool.h"

namespace callvane {

namespace {
thread_local Box<FuncNamePool> FUNC_NAME_POOL;
}

FuncNamePool::FuncNamePool(size_t n) {
    names_.reserve(n + 1);
    ids_.reserve(n);
    names_.push_back(make_shared_str(std::string_view()));
}

FuncNamePool FuncNamePool::with_capacity(size_t n) { return FuncNamePool(n); }

uint32_t FuncNamePool::get_or_insert(std::string_view name) {
    auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    const uint32_t id = next_id_;
    SharedStr copy = make_shared_str(name);
    names_.push_back(copy);
    try {
        ids_.emplace(std::string_view(*copy), id);
    } catch (...) {
        names_.pop_back();
        throw;
    }
    if (next_id_ != MAX_ID) ++next_id_;
    return id;
}

SharedStr FuncNamePool::name_of(uint32_t id) const {
    if (id >= names_.size()) return nullptr;
    return names_[id];
}

void FuncNamePool::clear() {
    ids_.clear();
    names_.clear();
    names_.push_back(make_shared_str(std::string_view()));
    next_id_ = 1;
}

FuncNamePool& func_name_pool() {
    if (!FUNC_NAME_POOL) FUNC_NAME_POOL = make_box<FuncNamePool>(FuncNamePool::with_capacity(256));
    return *FUNC_NAME_POOL;
}

uint32_t FuncIdCache::lookup_slow(const zend::CallRef& call, uint32_t bits) {
    const auto addr = reinterpret_cast<uintptr_t>(call.func);
    const uint32_t pos = index_.find(addr);
    if (pos != FlatIndexMap::NONE && entries_[pos].matches(call, bits)) {
        last_ = entries_[pos];
        last_pos_ = pos;
        return last_.id;
    }
    const String name = zend::function_display_name(call.func);
    Entry e;
    e.func = call.func;
    e.name = call.name;
    e.scope = call.scope;
    e.closure_bits = bits;
    e.id = func_name_pool().get_or_insert(name);
    uint32_t at = pos;
    if (pos != FlatIndexMap::NONE) {
        entries_[pos] = e;
    } else {
        entries_.push_back(e);
        at = static_cast<uint32_t>(entries_.size() - 1);
        index_.assign(addr, at);
    }
    last_ = e;
    last_pos_ = at;
    return e.id;
}

void FuncIdCache::forget_magic(const void* func) noexcept {
    if (last_.func == func) last_.magic = MAGIC_UNKNOWN;
    const uint32_t pos = index_.find(reinterpret_cast<uintptr_t>(func));
    if (pos != FlatIndexMap::NONE && pos < entries_.size()) entries_[pos].magic = MAGIC_UNKNOWN;
}

void FuncIdCache::clear() noexcept {
    last_ = Entry{};
    last_pos_ = 0;
    index_.clear();
    entries_.clear();
}

}  // namespace callvane
