// OPcache records: the status and configuration as PHP reports them (read
// back from the JSON text of json_encode), the trace's baseline, and the
// figures the payload carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"

namespace callvane {

// ---- As PHP reports them (opcache_get_status(false), opcache_get_configuration()).
// Every field keeps its default when its key is absent.

struct RawMemoryUsage {
    uint64_t used_memory = 0;
    uint64_t free_memory = 0;
    uint64_t wasted_memory = 0;
    float current_wasted_percentage = 0;
};

struct RawInternedStrings {
    uint64_t buffer_size = 0;
    uint64_t used_memory = 0;
    uint64_t free_memory = 0;
    uint32_t number_of_strings = 0;
};

struct RawOpcacheStatistics {
    uint32_t num_cached_scripts = 0;
    uint32_t num_cached_keys = 0;
    uint32_t max_cached_keys = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint32_t oom_restarts = 0;
    uint32_t hash_restarts = 0;
    uint32_t manual_restarts = 0;
    float opcache_hit_rate = 0;
};

struct RawJit {
    bool enabled = false;
    bool on = false;
    uint32_t kind = 0;
    uint32_t opt_level = 0;
    uint64_t buffer_size = 0;
    uint64_t buffer_free = 0;
};

struct RawOpcacheStatus {
    bool opcache_enabled = false;
    bool cache_full = false;
    bool restart_pending = false;
    bool restart_in_progress = false;
    RawMemoryUsage memory_usage;
    RawInternedStrings interned_strings_usage;
    RawOpcacheStatistics opcache_statistics;
    std::optional<RawJit> jit;  // none when absent or null (PHP without JIT)
};

// The selected directives of opcache_get_configuration()["directives"].
struct OpcacheConfig {
    bool validate_timestamps = false;     // opcache.validate_timestamps
    uint32_t revalidate_freq = 0;         // opcache.revalidate_freq
    bool save_comments = false;           // opcache.save_comments
    bool huge_code_pages = false;         // opcache.huge_code_pages
    String jit;                           // opcache.jit
    String preload;                       // opcache.preload
    uint64_t memory_consumption = 0;      // opcache.memory_consumption
    uint32_t max_accelerated_files = 0;   // opcache.max_accelerated_files
};
using RawOpcacheDirectives = OpcacheConfig;

struct RawOpcacheConfiguration {
    RawOpcacheDirectives directives;
};

// Hits and misses when the trace started.
struct OpcacheBaseline {
    uint64_t hits = 0;
    uint64_t misses = 0;
};

// The figures written under "op".
struct OpcacheStats {
    bool opcache_enabled = false;
    bool cache_full = false;
    uint64_t hits_since_baseline = 0;
    uint64_t misses_since_baseline = 0;
    uint32_t num_cached_scripts = 0;
    uint64_t used_memory = 0;
    uint64_t free_memory = 0;
    uint64_t wasted_memory = 0;
    uint64_t interned_used_memory = 0;
    uint32_t number_of_strings = 0;
    float opcache_hit_rate = 0;
    bool restart_pending = false;
    bool restart_in_progress = false;
    float current_wasted_percentage = 0;
    uint64_t interned_buffer_size = 0;
    uint64_t interned_free_memory = 0;
    uint32_t num_cached_keys = 0;
    uint32_t max_cached_keys = 0;
    uint32_t oom_restarts = 0;
    uint32_t hash_restarts = 0;
    uint32_t manual_restarts = 0;
    bool jit_enabled = false;
    bool jit_on = false;
    uint32_t jit_kind = 0;
    uint32_t jit_opt_level = 0;
    uint64_t jit_buffer_size = 0;
    uint64_t jit_buffer_free = 0;
    std::optional<OpcacheConfig> config;
};

namespace opcache {

// Strict reading of json_encode's text. A record is a JSON object (or an
// array of its field values in field order); keys that are not fields are
// skipped with their values. The read fails as a whole on a repeated key in
// any object, a value of the wrong kind (booleans only true/false; unsigned
// fields only unsigned integers without fraction or exponent that fit; text
// only strings; jit null or a record), malformed JSON, surplus array values,
// or anything but whitespace after the top-level value.
std::optional<RawOpcacheStatus> read_status(std::string_view json) noexcept;
std::optional<RawOpcacheConfiguration> read_configuration(std::string_view json) noexcept;

// The payload's figures from a status read now, the trace's baseline (hits
// and misses since then, floored at 0; both 0 without a baseline) and the
// configuration.
// The thread's baseline (OPCACHE_BASELINE): set when a trace that asked for
// OPCACHE starts, none after every reset.
std::optional<OpcacheBaseline> baseline() noexcept;
void set_baseline(std::optional<OpcacheBaseline> b) noexcept;
void clear_baseline() noexcept;

OpcacheStats make_stats(const RawOpcacheStatus& status, const std::optional<OpcacheBaseline>& baseline,
                        std::optional<OpcacheConfig> config);

}  // namespace opcache
}  // namespace callvane
