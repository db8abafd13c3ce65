// The figures of one call path as the call tree carries them.
#pragma once

#include <cstdint>
#include <optional>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane {

using FunctionMeta = HashMap<String, String, SeededStrHash, StrEq>;

struct FunctionData {
    std::optional<uint32_t> file_index;  // position in the compressor's file list
    std::optional<uint32_t> line;
    FunctionMeta meta;
    uint64_t wall_total_us = 0;
    uint64_t wall_avg_us = 0;  // kept in memory, never written
    uint64_t wall_min_us = 0;
    uint64_t wall_max_us = 0;
    uint64_t cpu_total_us = 0;
    uint64_t cpu_avg_us = 0;  // kept in memory, never written
    uint64_t cpu_min_us = 0;
    uint64_t cpu_max_us = 0;
    uint64_t allocated_bytes = 0;
    uint64_t current_bytes = 0;
    uint64_t allocation_count = 0;
    uint64_t peak_bytes = 0;
    uint64_t freed_bytes = 0;
    uint64_t path_hash = 0;  // kept in memory, never written
    uint32_t count = 0;
    uint32_t fn_flags = 0;

    bool operator==(const FunctionData&) const = default;
};

}  // namespace callvane
