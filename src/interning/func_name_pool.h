// FUNC_NAME_POOL: a 32-bit id per distinct function display name, in order of
// first sight from 1 (0 is the empty name and never handed out), and the
// caches in front of it that map engine function records to ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"
#include "common/hash.h"
#include "common/shared_str.h"
#include "structs/flat_map.h"
#include "zend/engine.h"

namespace callvane {

class FuncNamePool {
public:
    static constexpr uint32_t MAX_ID = 0xffffffffu;

    static FuncNamePool with_capacity(size_t n);
    FuncNamePool() : FuncNamePool(256) {}

    // The id of the name; a new name gets the next id (which stays at MAX_ID
    // once reached).
    uint32_t get_or_insert(std::string_view name);
    // The same, keeping `name` itself (no copy) when it is new.
    uint32_t get_or_insert_owned(String&& name);
    // The shared name of an id, or null when the id is not below size().
    SharedStr name_of(uint32_t id) const;
    std::optional<std::string_view> name_view(uint32_t id) const noexcept {
        if (id >= names_.size()) return std::nullopt;
        return std::string_view(*names_[id]);
    }
    // Number of names, the empty name at index 0 included.
    size_t size() const noexcept { return names_.size(); }
    uint32_t next_id() const noexcept { return next_id_; }
    // Empties the pool in place (room kept): the empty name back at 0, ids restart at 1.
    void clear();

    // Tests reach the saturation without four billion names.
    void set_next_id_for_testing(uint32_t id) noexcept { next_id_ = id; }

private:
    explicit FuncNamePool(size_t n);

    // Open addressing over the names' hashes (at most half full, linear
    // probing, no node per name): a slot holds a name's hash and its id,
    // and a hit is confirmed against the name itself, so two names with one
    // hash each keep their own slot.
    struct Slot {
        uint64_t hash = 0;
        uint32_t id = 0;   // 0: empty
        uint32_t pos = 0;  // place of the name in names_
    };
    void grow_index();
    template <class Name>
    uint32_t find_or_add(std::string_view name, Name&& keep);

    Vector<SharedStr> names_;
    Vector<Slot> slots_;
    size_t used_ = 0;
    uint32_t next_id_ = 1;
};

// The calling thread's pool (made on first use with room for 256 names).
FuncNamePool& func_name_pool();

// FuncIdCache: function record to id, through the record of the last lookup
// (last_) and an index of every record seen since the last reset (index_,
// entries_). The thread's profiler keeps one (ThreadProfiler::func_id_cache).
// The engine reuses the address of a freed function record (a closure's, in
// particular) for another function, so a hit counts only when the record still
// has the name string, the scope and the closure bits seen when it was cached;
// otherwise the display name is computed again and the address re-mapped.
class FuncIdCache {
public:
    static constexpr uint32_t CLOSURE_BITS = 0x400000u | 0x800000u;  // ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE

    FuncIdCache() : index_(256) {}

    uint32_t lookup(const zend::CallRef& call) {
        const uint32_t bits = call.fn_flags & CLOSURE_BITS;
        if (last_.func == call.func && last_.matches(call, bits)) return last_.id;
        return lookup_slow(call, bits);
    }
    void clear() noexcept;
    size_t size() const noexcept { return index_.size(); }

    // Beside each record's id the cache keeps a byte for the magic-method
    // step of call begin, so that a call costs no second probe: the record's
    // kind (MagicMethodKind::Kind), NOT_MAGIC, or UNKNOWN until it is told.
    // A record re-mapped to another function starts UNKNOWN again.
    static constexpr int8_t MAGIC_UNKNOWN = -2;
    static constexpr int8_t NOT_MAGIC = -1;
    // The byte of the record that the last lookup gave, when that record is
    // `func`; else UNKNOWN.
    int8_t last_magic(const void* func) const noexcept { return last_.func == func ? last_.magic : MAGIC_UNKNOWN; }
    // Stores the byte of the record of the last lookup, when that record is
    // the call's function as the call sees it; else nothing changes.
    void set_last_magic(const zend::CallRef& call, int8_t magic) noexcept {
        if (last_.func != call.func || !last_.matches(call, call.fn_flags & CLOSURE_BITS)) return;
        last_.magic = magic;
        if (last_pos_ < entries_.size()) entries_[last_pos_].magic = magic;
    }
    // Forgets the byte of the record at `func` (its kind was changed elsewhere).
    void forget_magic(const void* func) noexcept;

private:
    struct Entry {
        const void* func = nullptr;
        const void* name = nullptr;
        const void* scope = nullptr;
        uint32_t closure_bits = 0;
        uint32_t id = 0;
        int8_t magic = MAGIC_UNKNOWN;
        bool matches(const zend::CallRef& c, uint32_t bits) const noexcept {
            return name == c.name && scope == c.scope && closure_bits == bits;
        }
    };
    uint32_t lookup_slow(const zend::CallRef& call, uint32_t bits);

    Entry last_;
    uint32_t last_pos_ = 0;  // place of last_ in entries_
    FlatIndexMap index_;
    Vector<Entry> entries_;
};

}  // namespace callvane
