// Feature flags of a span (CallvaneFeatureFlags), the rule that turns the
// argument of callvane_enable into a span's effective flags, and how call
// detail reads the flags across spans (at CALL_DETAIL_BITS).
#pragma once

#include <cstdint>

namespace callvane {

struct CallvaneFeatureFlags {
    static constexpr uint64_t ALL = 0;
    static constexpr uint64_t PRECISE_CLOCK = 0x1;
    static constexpr uint64_t WALL_TIME = 0x2;
    static constexpr uint64_t CPU_TIME = 0x4;
    static constexpr uint64_t MEMORY = 0x8;
    static constexpr uint64_t ARGUMENTS = 0x10;
    static constexpr uint64_t EXCEPTIONS = 0x20;
    static constexpr uint64_t FILE_COMPILATION = 0x40;
    static constexpr uint64_t FILE_DEFINITIONS = 0x80;
    static constexpr uint64_t SESSIONS = 0x100;
    static constexpr uint64_t SERIALIZATION = 0x200;
    static constexpr uint64_t REGEX = 0x400;
    static constexpr uint64_t PDO = 0x800;
    static constexpr uint64_t MONGODB = 0x1000;
    static constexpr uint64_t ELASTICSEARCH = 0x2000;
    static constexpr uint64_t CACHES = 0x4000;
    static constexpr uint64_t HTTP = 0x8000;
    static constexpr uint64_t MAIL = 0x10000;
    static constexpr uint64_t FILE_OPERATIONS = 0x20000;
    static constexpr uint64_t PROC = 0x40000;
    static constexpr uint64_t PROCESS_LIST = 0x80000;
    static constexpr uint64_t ERRORS = 0x100000;
    static constexpr uint64_t MAGIC_METHODS = 0x200000;
    static constexpr uint64_t OPCACHE = 0x400000;

    // Every one of the 23 bits.
    static constexpr unsigned BIT_COUNT = 23;
    static constexpr uint64_t KNOWN_BITS = 0x7fffff;
    // What a span opened with ALL gets: every bit but PRECISE_CLOCK.
    static constexpr uint64_t ALL_EFFECTIVE = 0x7ffffe;
    // The bits that switch call detail on for a span.
    //
    // Across spans: which groups of call detail record is not decided by a
    // span's own flags. A span with any of these bits has its traced calls
    // passed to the recorders, and each recorder's group flag is tested
    // against the combined flags of the open spans (draining ones not
    // counted; ThreadCells::active_feature_flags, a copy of
    // ThreadProfiler::combined_flags), so one span's group flag turns that
    // group on for the calls that every other open span with call detail
    // sees. A span opened with PDO alone gets the HTTP group's metadata on
    // its curl calls (and its call tree split by it) while another open span
    // has HTTP. A span with none of these bits gets no call detail whatever
    // the others have, except while argument capture has function names:
    // then the traced calls of every span are passed on.
    static constexpr uint64_t CALL_DETAIL_BITS = ARGUMENTS | PDO | HTTP | FILE_OPERATIONS;  // 0x28810
};

// Effective flags of a span for the raw 64-bit argument: 0 means ALL (every
// bit but PRECISE_CLOCK); anything else is masked to the 23 known bits, so a
// non-zero argument without any known bit gives 0 (wall time and counts only).
constexpr uint64_t effective_flags(uint64_t requested) noexcept {
    return requested == 0 ? CallvaneFeatureFlags::ALL_EFFECTIVE : (requested & CallvaneFeatureFlags::KNOWN_BITS);
}

}  // namespace callvane
