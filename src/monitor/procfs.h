// Linux readers of the host monitor: /proc, /sys, /etc/os-release, /etc/passwd
// and statvfs.
//
// The readers run on the monitor's background threads, so they stay fork-safe:
// files are read with open/read/close into library strings, directories are
// listed with getdents64, and nothing goes through stdio, iostreams or the
// name-service switch (user names come straight from /etc/passwd).
//
// Every reader takes a `Root`: the file system root it looks under, "/" in
// production and a fixture folder in tests. A file that is missing or cannot
// be read gives zeros or empty results; a counter that goes backwards gives a
// delta of 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"
#include "common/hash.h"
#include "structs/system.h"

namespace callvane::monitor::procfs {

class Root {
public:
    // The system's own root.
    Root() = default;
    // "/" (or empty) is the system root; anything else is a folder that stands for it.
    explicit Root(std::string_view dir);

    // Absolute path of `rel` (given without or with a leading slash) under the root.
    String path(std::string_view rel) const;

private:
    String prefix_;  // without trailing slash; empty for the system root
};

// Whole file into `out` (at most `limit` bytes); false when it cannot be opened or read.
bool read_file(const String& path, String& out, size_t limit = size_t{8} << 20);

// A file the samplers read again and again: opened on the first read and kept
// open, each read starts over from offset 0 (procfs regenerates the text).
// Its descriptor is listed process-wide so that a forked child, which never
// uses its parent's samplers, can close it (close_kept_files_after_fork).
class KeptFile {
public:
    KeptFile() = default;
    explicit KeptFile(String path) : path_(std::move(path)) {}
    ~KeptFile() { close_fd(); }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // Whole file into `out` (at most `limit` bytes); false when it cannot be opened or read.
    bool read(String& out, size_t limit);
    // The descriptor, opened when needed (-1 when it cannot be opened).
    int fd();
    void close_fd() noexcept;

private:
    String path_;
    int fd_ = -1;
    int slot_ = -1;
};

// Fork handlers of the readers' descriptor list: fork_prepare waits until no
// reader is between an open and its listing (or an unlisting and its close),
// fork_parent lets them go on; in the child, close_kept_files_after_fork
// closes every descriptor of the readers (KeptFiles and short reads)
// inherited from the parent (plain stores and close(), no allocation) and
// frees the list's lock again.
void fork_prepare() noexcept;
void fork_parent() noexcept;
void close_kept_files_after_fork() noexcept;
bool read_file(const Root& root, std::string_view rel, String& out, size_t limit = size_t{8} << 20);

// Decimal digits at the start of `s` (after leading blanks); 0 when there are none.
// Advances `s` past the digits. Saturates at 2^64-1.
uint64_t take_u64(std::string_view& s) noexcept;

// `cur - prev`, or 0 when the counter went backwards.
inline uint64_t counter_delta(uint64_t prev, uint64_t cur) noexcept { return cur >= prev ? cur - prev : 0; }

// ---- host CPU: the "cpu " line of /proc/stat --------------------------------

struct CpuTimes {
    bool valid = false;
    uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
    uint64_t idle = 0;   // idle + iowait
};
CpuTimes read_cpu_times(const Root& root);
CpuTimes parse_cpu_times(std::string_view stat_text) noexcept;
// Busy share between two readings in percent (0 when nothing elapsed or a reading is missing).
float cpu_usage_percent(const CpuTimes& prev, const CpuTimes& cur) noexcept;

// ---- memory: /proc/meminfo ---------------------------------------------------

struct MemInfo {
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes (MemAvailable; MemFree + Buffers + Cached on old kernels)
    uint64_t swap_total = 0; // bytes
};
MemInfo read_meminfo(const Root& root);
MemInfo parse_meminfo(std::string_view text) noexcept;

// ---- own process -------------------------------------------------------------

// Resident bytes from proc/self/statm (pages x page size); 0 when unreadable.
uint64_t read_self_rss(const Root& root);
uint64_t parse_statm_rss(std::string_view text) noexcept;

struct IoCounters {
    uint64_t read_bytes = 0;
    uint64_t write_bytes = 0;
};
// read_bytes / write_bytes of proc/self/io; zeros when missing or unreadable.
IoCounters read_self_io(const Root& root);
IoCounters parse_io(std::string_view text) noexcept;

// ---- network: /proc/net/dev --------------------------------------------------

struct NetCounter {
    String name;
    uint64_t rx = 0;
    uint64_t tx = 0;
};
Vector<NetCounter> read_net_dev(const Root& root);
void parse_net_dev(std::string_view text, Vector<NetCounter>& out);

// Per-interface previous counters. An interface seen for the first time gives
// 0; one that disappears is kept and gives 0 until it comes back.
class NetDeltas {
public:
    // Updates from a fresh reading; the sums (wrapping) of the per-interface deltas.
    void update(const Vector<NetCounter>& now, uint64_t& rx_sum, uint64_t& tx_sum);

private:
    struct Entry {
        String name;
        uint64_t rx = 0;
        uint64_t tx = 0;
    };
    Vector<Entry> entries_;
};

// ---- host sampler figures ------------------------------------------------------

// Everything the host sampler takes per cycle; each refresh measures the deltas
// since the previous refresh.
class HostProbe {
public:
    explicit HostProbe(Root root);
    void refresh();

    uint64_t total_memory() const noexcept { return mem_.total; }
    uint64_t available_memory() const noexcept { return mem_.available; }
    float host_cpu_percent() const noexcept { return host_cpu_; }
    float process_cpu_percent() const noexcept { return process_cpu_; }  // 100 per core
    uint64_t process_rss() const noexcept { return rss_; }
    uint64_t disk_read_delta() const noexcept { return disk_read_; }
    uint64_t disk_write_delta() const noexcept { return disk_write_; }
    uint64_t net_rx_delta() const noexcept { return net_rx_; }
    uint64_t net_tx_delta() const noexcept { return net_tx_; }

private:
    Root root_;
    KeptFile stat_file_, meminfo_file_, statm_file_, io_file_, net_file_;
    String text_;
    Vector<NetCounter> net_now_;
    bool primed_ = false;
    CpuTimes cpu_prev_;
    int64_t wall_prev_ns_ = 0;
    int64_t proc_cpu_prev_ns_ = 0;
    IoCounters io_prev_;
    NetDeltas net_;

    MemInfo mem_;
    float host_cpu_ = 0;
    float process_cpu_ = 0;
    uint64_t rss_ = 0;
    uint64_t disk_read_ = 0, disk_write_ = 0, net_rx_ = 0, net_tx_ = 0;
};

// ---- process table -----------------------------------------------------------

// Numeric entries of proc/, in directory order.
Vector<uint32_t> list_pids(const Root& root);

struct ProcRead {
    String name;                  // status "Name:"
    std::optional<uint32_t> uid;  // status "Uid:" (real uid)
    uint64_t cpu_ticks = 0;       // stat utime + stime
    uint64_t start_ticks = 0;     // stat starttime
    uint64_t rss_pages = 0;       // stat rss
};
// Reads proc/<pid>/stat and proc/<pid>/status; false when either is gone or malformed.
bool read_process(const Root& root, uint32_t pid, ProcRead& out);

// The figures of one proc/<pid>/stat text: the name as proc/<pid>/status
// shows it, CPU ticks, start time and resident pages (uid left alone);
// false when malformed.
bool parse_process_stat(std::string_view text, ProcRead& out);
// The real uid of a proc/<pid>/status text.
std::optional<uint32_t> parse_status_uid(std::string_view text) noexcept;

// Seconds since boot x 100, from proc/uptime; 0 when unreadable.
uint64_t read_uptime_centis(const Root& root);

struct ProcessFigures {
    uint32_t pid = 0;
    String name;
    std::optional<uint32_t> uid;
    float cpu_percent = 0;
    uint64_t rss_bytes = 0;
    uint64_t run_time_s = 0;
};

// The host's processes; CPU usage from the utime+stime delta between two
// refreshes over the wall time between them (0 on first sight).
//
// Each refresh reads one small file per process (proc/<pid>/stat, through a
// kept descriptor of proc/); proc/<pid>/status only while the process's user
// id is not known yet, so in steady state once per process lifetime.
class ProcessTable {
public:
    explicit ProcessTable(Root root);
    // Re-reads the whole table: ended processes removed, vanished ones skipped.
    // Gives up, leaving the table as it was, as soon as `stop` reads true
    // (tested between processes); returns whether it completed.
    bool refresh(const std::atomic<bool>* stop = nullptr);
    const Vector<ProcessFigures>& processes() const noexcept { return procs_; }

private:
    struct Prev {
        uint32_t pid = 0;
        std::optional<uint32_t> uid;
        uint64_t cpu_ticks = 0;
        uint64_t start_ticks = 0;
    };
    bool read_pid_file(uint32_t pid, const char* file, String& out, size_t limit);
    const Prev* find_prev(uint32_t pid) const noexcept;
    Root root_;
    KeptFile proc_dir_;
    String text_;
    Vector<uint32_t> pids_;
    Vector<ProcessFigures> procs_;
    // Figures of the previous refresh, ordered by pid; the spare vectors keep
    // their capacity from one refresh to the next.
    Vector<Prev> prev_;
    Vector<Prev> next_prev_;
    Vector<ProcessFigures> next_procs_;
    int64_t wall_prev_ns_ = 0;
};

// ---- users -------------------------------------------------------------------

using UserNames = HashMap<uint32_t, String, FastIntHash>;
// uid -> name from etc/passwd (first entry of a uid wins); empty when unreadable.
UserNames read_passwd(const Root& root);

// ---- host information --------------------------------------------------------

struct OsRelease {
    String name;
    String pretty_name;
    String version_id;
};
// etc/os-release, else usr/lib/os-release.
OsRelease read_os_release(const Root& root);

// First line of a small file without its line break (hostname, osrelease); empty when missing.
String read_line(const Root& root, std::string_view rel);

struct CpuEntry {
    String brand;      // "model name"
    String vendor_id;  // "vendor_id"
};
// One entry per "processor" block of proc/cpuinfo.
Vector<CpuEntry> read_cpuinfo(const Root& root);

// Everything of SystemStats but the disks (which take their own thread).
SystemStats read_host_info(const Root& root);

// ---- disks -------------------------------------------------------------------

struct MountEntry {
    String device;
    String mount_point;  // octal escapes (\040 ...) decoded
    String fs_type;
};
// Every line of proc/self/mounts.
Vector<MountEntry> read_mounts(const Root& root);
// Decodes the kernel's octal escapes of a mounts field.
String decode_mount_field(std::string_view field);
// Whether a mount is a disk worth listing: a block-device or network file
// system, or the root mount whatever its type (an overlay in a container);
// pseudo and memory file systems are left out.
bool is_disk_mount(const MountEntry& m) noexcept;

struct DiskListing {
    String mount_point;  // raw bytes
    uint64_t total = 0;
    uint64_t available = 0;
};
// Kept mounts with their statvfs sizes (a mount that statvfs cannot read is left out).
Vector<DiskListing> list_disks(const Root& root);

}  // namespace callvane::monitor::procfs
