// The payload map: everything a thread has collected as one MessagePack map
// with short top-level keys, in this order:
//   "gp" glossary (bin)            always
//   "tb" span name -> call tree    always (an empty map when no span has a tree)
//   "f"  file list                 when not empty
//   "s"  host information          when collected
//   "h"  histogram columns         when there is at least one row
//   "a"  attributes                when there is at least one
//   "p"  process list              with PROCESS_LIST and a non-empty list
//   "d"  monitor counters          always
//   "e"  runtime events            when not empty
//   "op" OPcache figures           with OPCACHE and a status read
//   "tn" paths below the threshold when not 0
#pragma once

#include <cstdint>
#include <optional>

#include "common/alloc.h"
#include "serialization/histogram.h"
#include "serialization/msgpack.h"
#include "serialization/trie_compressor.h"
#include "structs/data.h"
#include "structs/opcache_stats.h"
#include "structs/runtime_events.h"
#include "structs/system.h"

namespace callvane {

inline constexpr uint64_t PAYLOAD_FLAG_PROCESS_LIST = 0x80000;
inline constexpr uint64_t PAYLOAD_FLAG_OPCACHE = 0x400000;

struct PayloadInput {
    std::optional<int32_t> trace_start;  // ms since the monitor epoch
    std::optional<int32_t> trace_end;    // the stored end, or now while the trace runs
    uint64_t flags = 0;                  // union of the flags of every span container
    Vector<SystemStatSnapshot> samples;  // copy of the trace histogram
    RingSource ring_fallback = nullptr;  // sample ring, consulted only when `samples` is empty
    const SystemStats* system_stats = nullptr;  // null while not collected
    Vector<ProcessSnapshot> processes;          // written only with PROCESS_LIST
    Vector<std::pair<String, String>> attributes;
    MonitorDebug debug;
    std::optional<OpcacheStats> opcache;  // written only with OPCACHE
    RuntimeEvents runtime_events;  // a copy of the thread's; "e" is left out when empty
};

// The uncompressed payload; empty after any write error (never a partial map).
Vector<uint8_t> build_payload(const TrieCompressor& compressor, const PayloadInput& input) noexcept;

// Section writers (each writes its key, then the value).
bool write_system_stats_field(msgpack::Serializer& s, const SystemStats& stats) noexcept;
bool write_monitor_debug_field(msgpack::Serializer& s, const MonitorDebug& debug) noexcept;
bool write_attributes_field(msgpack::Serializer& s, const Vector<std::pair<String, String>>& attributes) noexcept;
bool serialize_process_snapshot(msgpack::Serializer& s, const ProcessSnapshot& p) noexcept;
bool write_process_list_field(msgpack::Serializer& s, const Vector<ProcessSnapshot>& list) noexcept;
// "op" (with "cfg" inside when a configuration was read), and "cfg" alone.
bool write_opcache_field(msgpack::Serializer& s, const OpcacheStats& stats) noexcept;
bool write_opcache_config_field(msgpack::Serializer& s, const OpcacheConfig& config) noexcept;

namespace opcache {
// Skip tests of "op": a false boolean and a float equal to 0.0 (not a NaN) are left out.
inline bool is_false_bool(bool v) noexcept { return !v; }
inline bool is_zero_f32(float v) noexcept { return v == 0.0f; }
}  // namespace opcache

}  // namespace callvane
