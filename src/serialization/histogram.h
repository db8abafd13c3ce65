// Histogram columns: the host samples around the trace, cut to a window,
// sorted, freed of repeated times, thinned with the retention interval and
// written as nine parallel columns under "h".
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/alloc.h"
#include "serialization/msgpack.h"
#include "structs/data.h"
#include "structs/system.h"

namespace callvane {

// Source of the sample ring's content, oldest first (used only when the trace
// histogram copy is empty). A plain function so that nothing is allocated
// to hold it and it cannot dangle.
using RingSource = Vector<SystemStatSnapshot> (*)();

namespace system {
bool all_zero_u32(std::span<const uint32_t> values) noexcept;
bool all_zero_u64(std::span<const uint64_t> values) noexcept;
}  // namespace system

namespace trie_compressor {
// Stable sort by time, compared as signed 32-bit.
void sort_samples_by_time(Vector<SystemStatSnapshot>& samples);
}  // namespace trie_compressor

namespace histogram {

// Rows to keep, in their final order and with their original times.
Vector<SystemStatSnapshot> select_samples(std::optional<int32_t> trace_start, std::optional<int32_t> trace_end,
                                          const Vector<SystemStatSnapshot>& samples, RingSource ring);

HistogramColumns build_columns(std::optional<int32_t> trace_start, std::optional<int32_t> trace_end,
                               const Vector<SystemStatSnapshot>& samples, RingSource ring);

// Writes the key "h" and the columns map (the caller leaves "h" out when the
// columns are empty).
bool write_field(msgpack::Serializer& s, const HistogramColumns& columns) noexcept;

}  // namespace histogram
}  // namespace callvane
