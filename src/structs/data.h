// Payload records written by the serializer that have no other home.
#pragma once

#include <cstdint>

#include "common/alloc.h"

namespace callvane {

// Host samples around the trace, as nine parallel columns (payload key "h").
struct HistogramColumns {
    Vector<int32_t> t;    // ms from the trace start
    Vector<uint32_t> sm;  // host used memory, MiB
    Vector<uint32_t> pm;  // own resident memory, MiB
    Vector<uint32_t> sc;  // host CPU x 100
    Vector<uint32_t> pc;  // own CPU x 100
    Vector<uint64_t> dr;  // own disk bytes read
    Vector<uint64_t> dw;  // own disk bytes written
    Vector<uint64_t> nr;  // network bytes received
    Vector<uint64_t> nt;  // network bytes transmitted

    bool is_empty() const noexcept { return t.empty(); }
};

// Host-monitor counters (payload key "d").
struct MonitorDebug {
    uint64_t stats_iters = 0;
    uint64_t process_iters = 0;
    uint64_t worker_starts = 0;
    uint32_t buffer_size = 0;
    uint32_t uptime_ms = 0;
    uint64_t recursion_guard_fires = 0;
};

}  // namespace callvane
