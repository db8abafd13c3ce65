// Host-monitor records shared by the monitor threads, the trace histogram and
// the payload writer.
#pragma once

#include <cstdint>
#include <optional>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane {

// One host sample.
struct SystemStatSnapshot {
    uint32_t t_ms = 0;               // monitor::elapsed_ms() (compare as int32)
    uint32_t system_memory_mb = 0;   // host used memory, MiB
    uint32_t process_memory_mb = 0;  // own resident memory, MiB
    uint32_t system_cpu = 0;         // host CPU % x 100
    uint32_t process_cpu = 0;        // own CPU % x 100
    uint64_t disk_read_bytes = 0;
    uint64_t disk_written_bytes = 0;
    uint64_t net_received_bytes = 0;
    uint64_t net_transmitted_bytes = 0;
};

struct Disk {
    uint64_t total_space = 0;
    uint64_t available_space = 0;
};

struct Cpu {
    String vendor_id;
    uint32_t count = 0;
};

// Static host information, collected once per process.
struct SystemStats {
    uint32_t total_memory = 0;  // MiB
    uint32_t total_swap = 0;    // MiB
    String system_name;
    String kernel_version;
    String os_version;
    String host_name;
    String cpu_arch;
    HashMap<String, Disk, SeededStrHash, StrEq> disks;
    HashMap<String, Cpu, SeededStrHash, StrEq> cpus;
};

// One entry of the process list.
struct ProcessSnapshot {
    uint32_t pid = 0;
    String name;
    std::optional<String> user;
    uint32_t cpu_usage = 0;  // % x 100
    uint64_t memory_rss_bytes = 0;
    uint32_t memory_percent = 0;  // 1/10,000 of total memory
    uint64_t run_time_s = 0;
};

}  // namespace callvane
