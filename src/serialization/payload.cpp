/*
 * Turns the collected data of a thread into one MessagePack map. MessagePack puts the entry count
 * before the entries, so build_payload first decides which sections will appear, writes the
 * header, and then calls the section writers under the same conditions. The results of single
 * writes are mostly ignored: a failure sticks to the shared Serializer, later writes fail too, and
 * take() then yields an empty vector. The OPcache sections are driven by tables of member
 * pointers, from which both the count and the entries are derived.
 */
#include "serialization/payload.h"

#include "serialization/binary_trie.h"
#include "serialization/glossary_prefix.h"
#include "serialization/runtime_events_field.h"

namespace callvane {

using namespace msgpack;

namespace {

// MessagePack counts have at most 32 bits. Without this test the casts to uint32_t would keep only
// the low bits, and 2^32 + 1 entries would be announced as 1.
bool fits_u32(size_t n) noexcept { return n <= 0xffffffffull; }

}  // namespace

bool write_system_stats_field(Serializer& s, const SystemStats& st) noexcept {
    // Both sizes are tested before anything is written, and fail() marks the serializer so that
    // the whole payload is given up.
    if (!fits_u32(st.disks.size()) || !fits_u32(st.cpus.size())) return s.fail();
    const bool disks = !st.disks.empty(), cpus = !st.cpus.empty();
    write_str(s, "s");
    // Seven entries are fixed, even when their value is 0 or an empty text. Each bool adds 0 or 1,
    // so with both disks and CPUs the count is 9. The same two bools guard the writes below and
    // must stay in step with it.
    write_map_len(s, 7u + disks + cpus);
    write_str(s, "total_memory");
    // For values from 0 upwards the signed writer gives the same bytes as the unsigned one, so
    // 2048 reads back as an unsigned number.
    write_sint(s, static_cast<int32_t>(st.total_memory));
    write_str(s, "total_swap");
    write_sint(s, static_cast<int32_t>(st.total_swap));
    write_str(s, "system_name");
    write_str(s, st.system_name);
    write_str(s, "kernel_version");
    write_str(s, st.kernel_version);
    write_str(s, "os_version");
    write_str(s, st.os_version);
    write_str(s, "host_name");
    write_str(s, st.host_name);
    write_str(s, "cpu_arch");
    write_str(s, st.cpu_arch);
    if (disks) {
        write_str(s, "disks");
        write_map_len(s, static_cast<uint32_t>(st.disks.size()));
        // The mount is the key of the entry and its value is a map of its own, so the outer count
        // covers the disks and not their figures.
        for (const auto& [mount, d] : st.disks) {
            write_str(s, mount);
            write_map_len(s, 2);
            write_str(s, "total_space");
            write_uint(s, d.total_space);
            write_str(s, "available_space");
            write_uint(s, d.available_space);
        }
    }
    if (cpus) {
        write_str(s, "cpus");
        write_map_len(s, static_cast<uint32_t>(st.cpus.size()));
        for (const auto& [brand, c] : st.cpus) {
            write_str(s, brand);
            write_map_len(s, 2);
            write_str(s, "vendor_id");
            write_str(s, c.vendor_id);
            write_str(s, "count");
            write_sint(s, static_cast<int32_t>(c.count));
        }
    }
    return s.ok();
}

bool write_monitor_debug_field(Serializer& s, const MonitorDebug& d) noexcept {
    write_str(s, "d");
    // The count is written by hand: a counter added or removed below must change it too, or a
    // reader would take the next top-level key for part of this map.
    write_map_len(s, 6);
    write_str(s, "stats_iters");
    write_uint(s, d.stats_iters);
    write_str(s, "process_iters");
    write_uint(s, d.process_iters);
    write_str(s, "worker_starts");
    write_uint(s, d.worker_starts);
    write_str(s, "buffer_size");
    write_uint(s, d.buffer_size);
    write_str(s, "uptime_ms");
    write_uint(s, d.uptime_ms);
    write_str(s, "recursion_guard_fires");
    write_uint(s, d.recursion_guard_fires);
    return s.ok();
}

// An empty list would give the key with an empty map; build_payload skips the call in that case.
// Pairs go out in list order, and keys are not checked for duplicates.
bool write_attributes_field(Serializer& s, const Vector<std::pair<String, String>>& attributes) noexcept {
    if (!fits_u32(attributes.size())) return s.fail();
    write_str(s, "a");
    write_map_len(s, static_cast<uint32_t>(attributes.size()));
    for (const auto& [k, v] : attributes) {
        write_str(s, k);
        write_str(s, v);
    }
    return s.ok();
}

bool serialize_process_snapshot(Serializer& s, const ProcessSnapshot& p) noexcept {
    write_map_len(s, 7);
    write_str(s, "pid");
    write_uint(s, p.pid);
    write_str(s, "name");
    write_str(s, p.name);
    write_str(s, "user");
    // The key is already written, so a missing user becomes nil. That keeps the count at 7 for any
    // process.
    if (p.user) {
        write_str(s, *p.user);
    } else {
        write_nil(s);
    }
    write_str(s, "cpu_usage");
    write_uint(s, p.cpu_usage);
    write_str(s, "memory_rss_bytes");
    write_uint(s, p.memory_rss_bytes);
    write_str(s, "memory_percent");
    write_uint(s, p.memory_percent);
    write_str(s, "run_time_s");
    write_uint(s, p.run_time_s);
    return s.ok();
}

bool write_process_list_field(Serializer& s, const Vector<ProcessSnapshot>& list) noexcept {
    if (!fits_u32(list.size())) return s.fail();
    write_str(s, "p");
    write_array_len(s, static_cast<uint32_t>(list.size()));
    // The result can be ignored because a failure stays in the serializer and is picked up by the
    // return below.
    for (const auto& p : list) serialize_process_snapshot(s, p);
    return s.ok();
}

// ---- "op" and "cfg": tables of the written figures in their order. A field
// is left out when its value is false, 0, 0.0 or empty ("e" always stays); a
// NaN is written.
namespace {

// One row of a field table for the record type R. A row sets exactly one of the member pointers,
// which selects both the skip test and the encoding. Text is the fallback when the other four are
// null, so a row without any pointer would go through a null member pointer.
template <class R>
struct SkippableField {
    std::string_view key;
    bool R::*b = nullptr;
    uint32_t R::*u32 = nullptr;
    uint64_t R::*u64 = nullptr;
    float R::*f32 = nullptr;
    String R::*text = nullptr;
    bool always = false;

    // Decides whether the row gets an entry. It depends on r alone, so two calls on an unchanged
    // record agree, which write_skippable needs.
    bool written(const R& r) const noexcept {
        if (always) return true;
        if (b) return !opcache::is_false_bool(r.*b);
        if (u32) return r.*u32 != 0;
        if (u64) return r.*u64 != 0;
        // Compares by value and not by bits, so -0.0 is left out while a NaN, unequal to
        // everything, is kept.
        if (f32) return !opcache::is_zero_f32(r.*f32);
        return !(r.*text).empty();
    }
    // Writes without asking written(); the caller must do that. The pointers are tested in the
    // same order as there.
    void write(Serializer& s, const R& r) const noexcept {
        write_str(s, key);
        if (b) {
            write_bool(s, r.*b);
        } else if (u32) {
            write_uint(s, r.*u32);
        } else if (u64) {
            write_uint(s, r.*u64);
        } else if (f32) {
            write_f32(s, r.*f32);
        } else {
            write_str(s, r.*text);
        }
    }
};

using StatField = SkippableField<OpcacheStats>;
using S = OpcacheStats;
// Row order is the order in the output. The count comes from the rows, so a new figure needs no
// header change. "e" is marked always, which keeps a disabled cache visible as false and the map
// from being empty.
const StatField OPCACHE_STATS_FIELDS[] = {
    {.key = "e", .b = &S::opcache_enabled, .always = true},
    {.key = "cf", .b = &S::cache_full},
    {.key = "hd", .u64 = &S::hits_since_baseline},
    {.key = "md", .u64 = &S::misses_since_baseline},
    {.key = "cs", .u32 = &S::num_cached_scripts},
    {.key = "mu", .u64 = &S::used_memory},
    {.key = "mf", .u64 = &S::free_memory},
    {.key = "mw", .u64 = &S::wasted_memory},
    {.key = "isu", .u64 = &S::interned_used_memory},
    {.key = "isc", .u32 = &S::number_of_strings},
    {.key = "hr", .f32 = &S::opcache_hit_rate},
    {.key = "rp", .b = &S::restart_pending},
    {.key = "rip", .b = &S::restart_in_progress},
    {.key = "cwp", .f32 = &S::current_wasted_percentage},
    {.key = "isbs", .u64 = &S::interned_buffer_size},
    {.key = "isfb", .u64 = &S::interned_free_memory},
    {.key = "nck", .u32 = &S::num_cached_keys},
    {.key = "mck", .u32 = &S::max_cached_keys},
    {.key = "oor", .u32 = &S::oom_restarts},
    {.key = "har", .u32 = &S::hash_restarts},
    {.key = "mar", .u32 = &S::manual_restarts},
    {.key = "je", .b = &S::jit_enabled},
    {.key = "jon", .b = &S::jit_on},
    {.key = "jk", .u32 = &S::jit_kind},
    {.key = "jol", .u32 = &S::jit_opt_level},
    {.key = "jbs", .u64 = &S::jit_buffer_size},
    {.key = "jbf", .u64 = &S::jit_buffer_free},
};

using ConfigField = SkippableField<OpcacheConfig>;
using C = OpcacheConfig;
// No row here is marked always, so a configuration with all values at false, 0 or empty gives the
// empty map, byte 80.
const ConfigField OPCACHE_CONFIG_FIELDS[] = {
    {.key = "vt", .b = &C::validate_timestamps},
    {.key = "vf", .u32 = &C::revalidate_freq},
    {.key = "sc", .b = &C::save_comments},
    {.key = "hcp", .b = &C::huge_code_pages},
    {.key = "jm", .text = &C::jit},
    {.key = "pl", .text = &C::preload},
    {.key = "mc", .u64 = &C::memory_consumption},
    {.key = "maf", .u32 = &C::max_accelerated_files},
};

// Two passes over the same table: the first counts the rows that pass, the second writes them. The
// parameter extra announces entries that the caller appends itself. With num_cached_scripts 2,
// jit_buffer_size 5 and a configuration, the count is 1 for extra plus "e", "cs" and "jbs", so 4.
template <class R, size_t N>
void write_skippable(Serializer& s, const SkippableField<R> (&fields)[N], const R& r, uint32_t extra) noexcept {
    uint32_t n = extra;
    for (const auto& f : fields) n += f.written(r);
    write_map_len(s, n);
    for (const auto& f : fields)
        if (f.written(r)) f.write(s, r);
}

}  // namespace

bool write_opcache_config_field(Serializer& s, const OpcacheConfig& config) noexcept {
    write_str(s, "cfg");
    write_skippable(s, OPCACHE_CONFIG_FIELDS, config, 0);
    return s.ok();
}

bool write_opcache_field(Serializer& s, const OpcacheStats& stats) noexcept {
    write_str(s, "op");
    write_skippable(s, OPCACHE_STATS_FIELDS, stats, stats.config ? 1 : 0);
    // Must follow directly: this is the entry already counted through extra, and it belongs inside
    // the "op" map.
    if (stats.config) write_opcache_config_field(s, *stats.config);
    return s.ok();
}

// An empty result means failure and can't be confused with an empty profile, which still holds the
// "gp", "tb" and "d" entries.
Vector<uint8_t> build_payload(const TrieCompressor& compressor, const PayloadInput& in) noexcept {
    // The function is noexcept, so an exception leaving it, for instance from a failed allocation,
    // would end the process. The handler turns it into the empty result.
    try {
        // Assemble the values whose size decides the header.
        const HistogramColumns hist = histogram::build_columns(in.trace_start, in.trace_end, in.samples, in.ring_fallback);
        // Encoded before the trees because its table is what encode_trie uses to refer to names,
        // so trees and "gp" must come from this one call.
        const glossary_prefix::EncodedGlossary glossary = glossary_prefix::encode_glossary(compressor.glossary());
        const SpanRoots& spans = compressor.span_roots();
        const Vector<String>& files = compressor.files();

        // Each of these bools is used twice, in the count and before the write. Testing a
        // condition afresh in only one place could break the header.
        const bool has_files = !files.empty();
        const bool has_stats = in.system_stats != nullptr;
        const bool has_hist = !hist.is_empty();
        const bool has_attrs = !in.attributes.empty();
        const bool has_procs = (in.flags & PAYLOAD_FLAG_PROCESS_LIST) != 0 && !in.processes.empty();
        const bool has_opcache = (in.flags & PAYLOAD_FLAG_OPCACHE) != 0 && in.opcache.has_value();
        const bool has_events = !in.runtime_events.is_empty();
        const bool has_skipped = compressor.skipped_paths() != 0;
        // The 3 stands for "gp", "tb" and "d". With files, host data, histogram, attributes,
        // processes and skipped paths the sum is 9.
        const uint32_t keys = 3u + has_files + has_stats + has_hist + has_attrs + has_procs + has_events +
                              has_opcache + has_skipped;
        if (!fits_u32(spans.size())) return {};

        Serializer s(4096 + glossary.bytes.size() + 64 * files.size());
        write_map_len(s, keys);

        write_str(s, "gp");
        write_bin(s, glossary.bytes);

        // Each tree is encoded just before it is written, so that only one is
        // held at a time.
        write_str(s, "tb");
        write_map_len(s, static_cast<uint32_t>(spans.size()));
        for (const auto& [span_name, roots] : spans) {
            write_str(s, span_name);
            Vector<uint8_t> tree = binary_trie::encode_trie(roots, glossary.table);
            write_bin(s, tree);
            // Stops before more trees are encoded for an output that is already lost.
            if (!s.ok()) return {};
        }

        if (has_files) write_str_list_field(s, "f", files);
        if (has_stats) write_system_stats_field(s, *in.system_stats);
        if (has_hist) histogram::write_field(s, hist);
        if (has_attrs) write_attributes_field(s, in.attributes);
        if (has_procs) write_process_list_field(s, in.processes);
        write_monitor_debug_field(s, in.debug);

        if (has_events) write_runtime_events_field(s, in.runtime_events);
        if (has_opcache) write_opcache_field(s, *in.opcache);

        if (has_skipped) {
            write_str(s, "tn");
            write_uint(s, compressor.skipped_paths());
        }
        // Covers the section writers whose results were ignored above: after any failure this
        // vector is empty.
        return s.take();
    } catch (...) {
        return {};
    }
}

}  // namespace callvane
