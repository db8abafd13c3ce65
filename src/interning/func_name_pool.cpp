/*
 * Gives function names numeric ids in two layers. FuncIdCache finds an engine function record by
 * address and, on a miss, builds its display name and passes it to the thread's FuncNamePool,
 * which finds the name by hash and text or appends it. A cached id means something only for the
 * pool contents it came from, so clearing the pool calls for clearing the caches in front of it.
 */
#include "interning/func_name_pool.h"

#include <algorithm>

namespace callvane {

namespace {
thread_local Box<FuncNamePool> FUNC_NAME_POOL;
}

FuncNamePool::FuncNamePool(size_t n) {
    names_.reserve(n + 1);
    // Two slots per expected name, to match the half-full limit; the min keeps 2 * n within the
    // 32-bit cast.
    slots_.assign(table_size_for(static_cast<uint32_t>(std::min<size_t>(2 * n, 1u << 31))).slots, Slot{});
    names_.push_back(make_shared_str(std::string_view()));
}

FuncNamePool FuncNamePool::with_capacity(size_t n) { return FuncNamePool(n); }

uint32_t FuncNamePool::get_or_insert(std::string_view name) { return find_or_add(name, name); }

uint32_t FuncNamePool::get_or_insert_owned(String&& name) {
    const std::string_view view(name);
    // std::move only casts, so the view stays readable until find_or_add builds the shared string,
    // after its last comparison.
    return find_or_add(view, std::move(name));
}

template <class Name>
uint32_t FuncNamePool::find_or_add(std::string_view name, Name&& keep) {
    const uint64_t hash = hash_str(name);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (; slots_[i].id != 0; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.hash == hash && std::string_view(*names_[s.pos]) == name) return s.id;
    }
    const uint32_t id = next_id_;
    // The name goes in before its slot: if this throws, slot i is still empty and no slot points
    // past names_.
    names_.push_back(make_shared_str(std::forward<Name>(keep)));
    slots_[i] = Slot{hash, id, static_cast<uint32_t>(names_.size() - 1)};
    if (next_id_ != MAX_ID) ++next_id_;
    if (++used_ * 2 > slots_.size()) {
        try {
            grow_index();
        } catch (...) {
            // The name is in; the next insert tries to grow again.
        }
    }
    return id;
}

void FuncNamePool::grow_index() {
    // Filled aside and swapped in last, so a failed allocation leaves the old table usable. The
    // stored hashes place the slots without reading a name.
    Vector<Slot> fresh(slots_.size() * 2, Slot{});
    const size_t mask = fresh.size() - 1;
    for (const Slot& s : slots_) {
        if (s.id == 0) continue;
        size_t i = s.hash & mask;
        while (fresh[i].id != 0) i = (i + 1) & mask;
        fresh[i] = s;
    }
    slots_.swap(fresh);
}

SharedStr FuncNamePool::name_of(uint32_t id) const {
    if (id >= names_.size()) return nullptr;
    return names_[id];
}

void FuncNamePool::clear() {
    for (Slot& s : slots_) s = Slot{};
    used_ = 0;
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
    String name = zend::function_display_name(call.func);
    Entry e;
    e.func = call.func;
    e.name = call.name;
    e.scope = call.scope;
    e.closure_bits = bits;
    e.id = func_name_pool().get_or_insert_owned(std::move(name));
    uint32_t at = pos;
    // A reused address keeps its place in entries_, so index_ stays right as it is.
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
    // last_ is a copy of its entry, so the byte has to be forgotten in both.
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
