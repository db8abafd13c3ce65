// MagicMethodCache: the magic-method kind (or none) of every function record
// classified since the last reset, keyed by the record's address and
// confirmed by its name string (a freed record's address can come back as
// another function). The thread's profiler keeps one
// (ThreadProfiler::magic_method_cache).
#pragma once

#include <cstdint>
#include <optional>

#include "common/alloc.h"
#include "structs/flat_map.h"
#include "structs/runtime_events.h"

namespace callvane {

class MagicMethodCache {
public:
    MagicMethodCache() : index_(64) {}

    // True on a hit (same record address and name string); `kind` receives
    // the cached classification.
    bool lookup(const void* func, const void* name, std::optional<MagicMethodKind>& kind) const noexcept {
        const uint32_t pos = index_.find(reinterpret_cast<uintptr_t>(func));
        if (pos == FlatIndexMap::NONE) return false;
        const Entry& e = entries_[pos];
        if (e.name != name) return false;
        kind = e.kind < 0 ? std::nullopt : std::optional<MagicMethodKind>(static_cast<MagicMethodKind::Kind>(e.kind));
        return true;
    }

    // Stores one classification, replacing an older entry of the same address.
    void insert(const void* func, const void* name, std::optional<MagicMethodKind> kind);

    size_t size() const noexcept { return index_.size(); }
    void clear() noexcept {
        index_.clear();
        entries_.clear();
    }

private:
    struct Entry {
        const void* name = nullptr;
        int8_t kind = -1;  // -1: not a magic method
    };
    FlatIndexMap index_;
    Vector<Entry> entries_;
};

namespace magic_method_cache {
// Stores one classification in the calling thread's cache.
void insert(const void* func, const void* name, std::optional<MagicMethodKind> kind);
}  // namespace magic_method_cache

}  // namespace callvane
