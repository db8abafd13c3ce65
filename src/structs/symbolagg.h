// The aggregate of one call path (and one set of call metadata) in a span.
#pragma once

#include <cstdint>
#include <optional>

#include "common/alloc.h"
#include "common/shared_str.h"
#include "structs/symbol.h"

namespace callvane {

class FuncNamePool;
class SpanContainer;

inline uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? ~0ULL : r;
}

struct SymbolAgg {
    static constexpr uint32_t NO_PARENT = 0xffffffffu;
    static constexpr uint64_t UNSET_MIN = ~0ULL;

    // The call path is stored as a link: this call's function id and the
    // position (in the same container) of the aggregate of the frame it was
    // called from, NO_PARENT for the outermost frame of its context. Paths are
    // rebuilt from the links (SpanContainer::path_of), so each aggregate costs
    // the same whatever its depth.
    uint32_t func_id = 0;
    uint32_t parent = NO_PARENT;
    uint64_t key = 0;  // the key of this aggregate in its container

    std::optional<uint32_t> line;  // first line of a user function (never 0)
    SharedStr file;                // file of a user function (from the string pool); null when none
    uint32_t fn_flags = 0;         // engine fn_flags at the call that created the aggregate
    // Memory tracking's attribution set of this aggregate alone (the set of
    // a span's only memory span, 0 until one is made); sets live until reset,
    // as aggregates do.
    uint32_t memory_set = 0;

    uint64_t count = 0;
    uint64_t wall_total_ns = 0;
    uint64_t wall_min_ns = UNSET_MIN;
    uint64_t wall_max_ns = 0;
    uint64_t cpu_total_ns = 0;
    uint64_t cpu_min_ns = UNSET_MIN;
    uint64_t cpu_max_ns = 0;

    uint64_t freed_bytes = 0;
    uint64_t allocated_bytes = 0;
    uint64_t current_bytes = 0;
    uint64_t peak_bytes = 0;
    uint64_t allocation_count = 0;

    // Metadata merged from ended frames; null until the first frame brings some.
    Box<MetaMap> meta;

    // One ended call: count, wall figures always, CPU figures only for a
    // non-zero CPU duration; every addition saturates.
    void add_call(uint64_t wall_ns, uint64_t cpu_ns) noexcept {
        count = saturating_add(count, 1);
        wall_total_ns = saturating_add(wall_total_ns, wall_ns);
        if (wall_ns < wall_min_ns) wall_min_ns = wall_ns;
        if (wall_ns > wall_max_ns) wall_max_ns = wall_ns;
        if (cpu_ns != 0) {
            cpu_total_ns = saturating_add(cpu_total_ns, cpu_ns);
            if (cpu_ns < cpu_min_ns) cpu_min_ns = cpu_ns;
            if (cpu_ns > cpu_max_ns) cpu_max_ns = cpu_ns;
        }
    }

    void record_alloc(uint64_t size) noexcept {
        allocated_bytes = saturating_add(allocated_bytes, size);
        current_bytes = saturating_add(current_bytes, size);
        if (current_bytes > peak_bytes) peak_bytes = current_bytes;
        allocation_count = saturating_add(allocation_count, 1);
    }

    // `allocations` allocations of `bytes` in all, applied at once: the same
    // figures as record_alloc for each of them.
    void record_allocs(uint64_t bytes, uint64_t allocations) noexcept {
        allocated_bytes = saturating_add(allocated_bytes, bytes);
        current_bytes = saturating_add(current_bytes, bytes);
        if (current_bytes > peak_bytes) peak_bytes = current_bytes;
        allocation_count = saturating_add(allocation_count, allocations);
    }

    void record_free(uint64_t size) noexcept {
        freed_bytes = saturating_add(freed_bytes, size);
        current_bytes = size >= current_bytes ? 0 : current_bytes - size;
    }

    MetaMap& meta_mut() {
        if (!meta) {
            meta = make_box<MetaMap>();
            meta->reserve(7);
        }
        return *meta;
    }
    bool has_meta() const noexcept { return meta && !meta->empty(); }

    // The function names of the path joined with "~" (ids without a name
    // skipped); `owner` is the container that holds this aggregate.
    String get_name(const SpanContainer& owner, const FuncNamePool& pool) const;
};

// The names of a path of function ids joined with "~": an id that is 0 or has
// no name is skipped; an empty path gives the empty text.
String join_path_names(const uint32_t* ids, size_t count, const FuncNamePool& pool);

}  // namespace callvane
