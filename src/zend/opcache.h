// OPcache figures read through PHP's own functions (extension_loaded,
// opcache_get_status, opcache_get_configuration, json_encode), and the
// trace's baseline of hits and misses.
//
// Each of these calls PHP functions by name, which may end the request by
// longjmp: callers hold nothing with a destructor across them.
#pragma once

#include <cstdint>
#include <optional>

#include "structs/opcache_stats.h"

namespace callvane::opcache {

// The status; none when OPcache is not loaded, disabled or restricted, or
// its JSON cannot be read.
std::optional<RawOpcacheStatus> fetch_status();
// The selected directives; none when they cannot be had.
std::optional<OpcacheConfig> fetch_configuration();

// At span enable, with the raw flags argument: when the thread has started no
// trace since the last reset and the flags are 0 or ask for OPCACHE, the
// baseline becomes the current hits and misses (none without a status).
// (The baseline itself and its reset: structs/opcache_stats.h.)
void take_baseline(int64_t flags);

// The payload's figures: none when the status cannot be read (then the
// configuration is not read either).
void fetch_stats(std::optional<OpcacheStats>& out);

}  // namespace callvane::opcache
