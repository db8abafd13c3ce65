/*
 * Turns the text the kernel and the system keep under /proc, /etc and /usr/lib into figures on the
 * CPU, memory, network, processes, users and disks of a host. Paths are built on a Root, so the
 * same readers work on a host tree mounted elsewhere. One-shot readers open, parse and close;
 * HostProbe and ProcessTable keep files or the /proc directory open and hold the previous
 * counters, so their rates need two refreshes. Descriptors are opened and closed through one
 * locked list, which the fork handlers use to close them in a child. Failed reads mostly end as
 * zeros or empty results, not as errors.
 */
#include "monitor/procfs.h"

#include <algorithm>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "common/utf8.h"

namespace callvane::monitor::procfs {

namespace {

// Asked of the system once and kept, as the page size cannot change while the process runs. A
// failed sysconf gives -1, which would turn page counts into nonsense, so 4096 stands in.
long page_size() noexcept {
    static const long v = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? p : 4096L;
    }();
    return v;
}

// The unit of the tick counts in a process's stat file. It is used as a divisor in
// ProcessTable::refresh, so the fallback of 100 also keeps it from being zero or negative.
long clock_ticks() noexcept {
    static const long v = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100L;
    }();
    return v;
}

// The default clock is not moved by changes to the date, so the difference of two readings is a
// true interval. HostProbe::refresh passes the process CPU clock instead and divides one
// difference by the other, both in nanoseconds.
int64_t mono_ns(clockid_t clock = CLOCK_MONOTONIC) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Calls `fn(line)` for every line of `text` (without its '\n').
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    // A final '\n' does not produce an extra empty line, but empty lines in between are passed on:
    // "a\n\nb\n" gives "a", "" and "b". A return inside `fn` skips only that line; the walk itself
    // cannot be ended early, which is why some callers test a flag first.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        fn(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// '\n' is left out on purpose of the number and token readers: they stay within a line, and only
// trim removes line breaks as well.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// "Key:   value" lines: the value after `key` and its colon, when the line starts with it.
bool field_value(std::string_view line, std::string_view key, std::string_view& value) noexcept {
    // The colon must follow the key directly, so a key that is only the beginning of a longer one
    // does not match: "Cached" takes "Cached: 10 kB" but neither "CachedX: 10" nor "SwapCached:
    // 10". On false, `value` is left as it was.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') return false;
    value = line.substr(key.size() + 1);
    return true;
}

// Next blank-separated token of `s`.
std::string_view next_token(std::string_view& s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    // At the end of the text the token is empty and `s` stays empty, so callers can keep asking
    // and treat an empty token as a missing column.
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    std::string_view tok = s.substr(0, end);
    s.remove_prefix(end);
    return tok;
}

// Stricter than take_u64 at the start, which gives 0 when there is no digit: here an empty text, a
// sign or a letter is a failure and `out` is not touched. What follows the digits is ignored, so
// "12 kB" gives 12; a caller that minds must look at the rest itself, as read_passwd does.
bool parse_u64(std::string_view s, uint64_t& out) noexcept {
    std::string_view rest = s;
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
    out = take_u64(rest);
    return true;
}

}  // namespace

// ---- files -------------------------------------------------------------------

Root::Root(std::string_view dir) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    // Without its trailing slashes, "/" becomes an empty prefix and "/host/" becomes "/host".
    // path() then adds exactly one slash, giving "/proc/stat" and "/host/proc/stat"; an empty
    // `dir` means the real root too.
    prefix_ = to_string(dir);
}

String Root::path(std::string_view rel) const {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    String p;
    p.reserve(prefix_.size() + rel.size() + 1);
    p += prefix_;
    p += '/';
    p += rel;
    return p;
}

namespace {
int open_listed(const char* path, int dirfd, int flags, int& slot) noexcept;
void unlist_and_close(int fd, int slot) noexcept;
}  // namespace

// Every descriptor the readers hold, however briefly, is listed for the fork
// child handler: a php-fpm master forks while its samplers read.
bool read_file(const String& path, String& out, size_t limit) {
    out.clear();
    int slot = -1;
    const int fd = open_listed(path.c_str(), AT_FDCWD, O_RDONLY | O_CLOEXEC, slot);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    // Stops at `limit` bytes and still reports success, so a longer file is cut without notice and
    // the last line may be partial. With a limit of 5000 the reads ask for 4096 and then 904 bytes
    // at most. A short read is not taken as the end here; only a read of 0 bytes is.
    while (out.size() < limit) {
        size_t want = sizeof buf;
        if (limit - out.size() < want) want = limit - out.size();
        ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    unlist_and_close(fd, slot);
    // No half-read text gets out: on false `out` is empty, whatever was read before the error.
    if (!ok) out.clear();
    return ok;
}

bool read_file(const Root& root, std::string_view rel, String& out, size_t limit) {
    return read_file(root.path(rel), out, limit);
}

// ---- kept files ------------------------------------------------------------------

namespace {

// Descriptors the readers of this process hold (KeptFiles and the short reads
// of the other readers), each stored as descriptor + 1 (0: a free slot, so the
// list needs no set-up). A descriptor is listed together with its open and
// unlisted together with its close, under FD_LIST_LOCK; fork_prepare takes
// that lock, so a fork never falls between the two and a forked child's
// descriptors are exactly the listed ones.
constexpr int kKeptSlots = 64;
// Zero-initialised, which here means that every slot is free. Storing descriptor + 1 lets
// descriptor 0 be told from a free slot.
std::atomic<int> KEPT_FDS[kKeptSlots] = {};
pthread_mutex_t FD_LIST_LOCK = PTHREAD_MUTEX_INITIALIZER;

// On success the caller owns the descriptor and must give it back to unlist_and_close together
// with `slot`, never to a plain close. A failed open returns -1 with `slot` at -1 and has taken
// nothing.
int open_listed(const char* path, int dirfd, int flags, int& slot) noexcept {
    slot = -1;
    pthread_mutex_lock(&FD_LIST_LOCK);
    int fd;
    // A signal during the open is no failure; the attempt is repeated while the lock is held, so
    // that a fork still cannot come between the open and the listing.
    do {
        fd = openat(dirfd, path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        for (int i = 0; i < kKeptSlots; ++i) {
            int expected = 0;
            if (KEPT_FDS[i].compare_exchange_strong(expected, fd + 1, std::memory_order_acq_rel)) {
                slot = i;
                break;
            }
        }
        // not listed (all slots taken): a forked child keeps it open, nothing worse
    }
    pthread_mutex_unlock(&FD_LIST_LOCK);
    return fd;
}

void unlist_and_close(int fd, int slot) noexcept {
    pthread_mutex_lock(&FD_LIST_LOCK);
    // The slot has to be emptied before the lock is let go. The system gives out closed descriptor
    // numbers again, and a stale entry would make a later forked child close an unrelated file
    // that got the same number. A slot of -1 was never listed and only needs the close.
    if (slot >= 0) KEPT_FDS[slot].store(0, std::memory_order_release);
    close(fd);
    pthread_mutex_unlock(&FD_LIST_LOCK);
}

// Reads the whole of `fd` from offset 0 into `out`. A read that leaves part
// of the buffer unfilled is taken as the end: a procfs text is generated anew
// for every read that does not continue where the previous one stopped, so
// asking again for the end would generate it twice. `out` keeps its capacity,
// so that a reused buffer serves the whole text in one read.
bool pread_all(int fd, String& out, size_t limit) {
    // Starts with what the buffer already holds and doubles when a read fills it. A text of 10000
    // bytes and a new buffer take 4096, then 8192, then 16384 bytes of room; the third read leaves
    // part of it empty and ends the loop. Like read_file, it cuts at `limit` and returns true.
    size_t cap = out.capacity() < 4096 ? 4096 : out.capacity();
    if (cap > limit) cap = limit;
    out.resize(cap);
    size_t got = 0;
    for (;;) {
        // The explicit offset leaves the descriptor's own position unused, so a kept file can be
        // read again from the start without a seek.
        ssize_t n = pread(fd, &out[got], out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            return false;
        }
        got += static_cast<size_t>(n);
        if (n == 0 || got < out.size() || got >= limit) break;
        size_t grow = out.size() * 2;
        out.resize(grow > limit ? limit : grow);
    }
    // Shrinks the string to the bytes really read; the rest is only the zero filling of resize and
    // would otherwise be parsed as text.
    out.resize(got);
    return true;
}

}  // namespace

// Opens on first use, not at construction. A failed open leaves `fd_` negative, so the next call
// tries again and a file that appears later is picked up.
int KeptFile::fd() {
    if (fd_ < 0) fd_ = open_listed(path_.c_str(), AT_FDCWD, O_RDONLY | O_CLOEXEC, slot_);
    return fd_;
}

// Can be called repeatedly: once closed, `fd_` is -1 and the call does nothing. Both members are
// reset together, as a slot belongs to one open of the file only.
void KeptFile::close_fd() noexcept {
    if (fd_ < 0) return;
    unlist_and_close(fd_, slot_);
    fd_ = -1;
    slot_ = -1;
}

// One call makes at most two attempts, so a file that keeps failing costs two opens and does not
// loop. `out` is empty after each failure: either it is cleared here or pread_all has done it.
bool KeptFile::read(String& out, size_t limit) {
    if (fd() < 0) {
        out.clear();
        return false;
    }
    if (pread_all(fd_, out, limit)) return true;
    // A descriptor that stopped working (a file system remounted under us):
    // one fresh open.
    close_fd();
    if (fd() < 0) return false;
    return pread_all(fd_, out, limit);
}

// Runs in the forking thread just before the fork and leaves the lock held across it. fork_parent
// releases it in the parent, and close_kept_files_after_fork resets it in the child; without that
// pairing the next open or close in that process would block for good.
void fork_prepare() noexcept { pthread_mutex_lock(&FD_LIST_LOCK); }

void fork_parent() noexcept { pthread_mutex_unlock(&FD_LIST_LOCK); }

void close_kept_files_after_fork() noexcept {
    // Exchanging each slot for 0 hands a descriptor out once, so a second call finds nothing to
    // close. No lock is taken here: the child has only the thread that forked, and the lock is
    // still held from before the fork.
    for (auto& s : KEPT_FDS) {
        const int v = s.exchange(0, std::memory_order_relaxed);
        if (v > 0) close(v - 1);
    }
    // Taken by fork_prepare in the thread that forked, which is this one.
    FD_LIST_LOCK = PTHREAD_MUTEX_INITIALIZER;
}

// Reads past leading blanks and digits and leaves `s` at the first other character, so callers can
// go on from there, as read_uptime_centis does with the '.'. Without any digit the result is 0.
uint64_t take_u64(std::string_view& s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    uint64_t v = 0;
    bool sat = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        uint64_t d = static_cast<uint64_t>(s.front() - '0');
        // Tests before multiplying whether v * 10 + d still fits. With v at 1844674407370955161 a
        // next digit of 5 gives exactly UINT64_MAX, while a 6 is too much and saturates. The
        // remaining digits are still consumed, so `s` ends up behind the number either way.
        if (!sat && (v > (UINT64_MAX - d) / 10)) sat = true;
        if (!sat) v = v * 10 + d;
        s.remove_prefix(1);
    }
    return sat ? UINT64_MAX : v;
}

// ---- CPU ---------------------------------------------------------------------

CpuTimes read_cpu_times(const Root& root) {
    String text;
    if (!read_file(root, "proc/stat", text, 1 << 20)) return CpuTimes{};
    return parse_cpu_times(text);
}

CpuTimes parse_cpu_times(std::string_view text) noexcept {
    CpuTimes t;
    // The "cpu " line comes first; the others are not looked at.
    for_each_line(text, [&](std::string_view line) {
        // The blank in "cpu " matters: it tells the line with the sum over the processors from
        // "cpu0", "cpu1" and so on. Once `valid` is set the later lines fall through here.
        if (t.valid || line.size() < 4 || line.substr(0, 4) != "cpu ") return;
        std::string_view rest = line.substr(4);
        uint64_t f[8] = {};
        int n = 0;
        // Eight columns at most. The guest columns after them are already contained in the user
        // and nice times, so adding them would count that time twice. Older or shortened lines may
        // have fewer, but four are needed to reach the idle column.
        for (; n < 8; ++n) {
            std::string_view tok = next_token(rest);
            if (tok.empty() || !parse_u64(tok, f[n])) break;
        }
        if (n < 4) return;
        for (int i = 0; i < n; ++i) t.total += f[i];
        // Waiting for I/O counts as idle. For "cpu  100 0 50 800 50" the total is 1000 and the
        // idle part 850; with only four columns f[4] is still 0.
        t.idle = f[3] + f[4];
        t.valid = true;
    });
    return t;
}

// Share of the non-idle time between two readings, from 0 to 100. From total 1000 and idle 850 to
// total 1200 and idle 1000, 200 ticks have passed, 150 of them idle, which gives 25 percent. An
// invalid reading or a total that did not grow gives 0 and avoids a division by zero.
float cpu_usage_percent(const CpuTimes& prev, const CpuTimes& cur) noexcept {
    if (!prev.valid || !cur.valid || cur.total <= prev.total) return 0.0f;
    uint64_t total = cur.total - prev.total;
    uint64_t idle = counter_delta(prev.idle, cur.idle);
    // The idle figure includes I/O wait, which does not have to move in step with the total.
    // Without this bound the unsigned subtraction below could wrap to a huge value.
    if (idle > total) idle = total;
    return static_cast<float>(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total));
}

// ---- memory ------------------------------------------------------------------

MemInfo read_meminfo(const Root& root) {
    String text;
    if (!read_file(root, "proc/meminfo", text, 1 << 20)) return MemInfo{};
    return parse_meminfo(text);
}

MemInfo parse_meminfo(std::string_view text) noexcept {
    MemInfo m;
    bool have_available = false;
    uint64_t free_kb = 0, buffers_kb = 0, cached_kb = 0;
    for_each_line(text, [&](std::string_view line) {
        std::string_view v;
        uint64_t kb = 0;
        // Leaves the line's number in `kb` when the key matches, so the chain below stops at the
        // first match and each branch only stores it. The file counts in units of 1024 bytes; the
        // results are in bytes.
        auto take = [&](std::string_view key) {
            if (!field_value(line, key, v)) return false;
            kb = take_u64(v);
            return true;
        };
        if (take("MemTotal")) m.total = kb * 1024;
        else if (take("MemAvailable")) {
            m.available = kb * 1024;
            have_available = true;
        } else if (take("MemFree")) free_kb = kb;
        else if (take("Buffers")) buffers_kb = kb;
        else if (take("Cached")) cached_kb = kb;
        else if (take("SwapTotal")) m.swap_total = kb * 1024;
    });
    // Kernels that do not report MemAvailable get an estimate from free memory, buffers and page
    // cache. The flag is needed because a reported value of 0 is a real answer and must not be
    // replaced.
    if (!have_available) m.available = (free_kb + buffers_kb + cached_kb) * 1024;
    return m;
}

// ---- own process ---------------------------------------------------------------

uint64_t read_self_rss(const Root& root) {
    String text;
    if (!read_file(root, "proc/self/statm", text, 4096)) return 0;
    return parse_statm_rss(text);
}

uint64_t parse_statm_rss(std::string_view text) noexcept {
    std::string_view s = text;
    next_token(s);  // size
    uint64_t pages = 0;
    // The second column is the resident size in pages: "5000 1200 300" with 4096-byte pages gives
    // 4915200 bytes.
    if (!parse_u64(next_token(s), pages)) return 0;
    return pages * static_cast<uint64_t>(page_size());
}

IoCounters read_self_io(const Root& root) {
    String text;
    if (!read_file(root, "proc/self/io", text, 4096)) return IoCounters{};
    return parse_io(text);
}

IoCounters parse_io(std::string_view text) noexcept {
    IoCounters io;
    for_each_line(text, [&](std::string_view line) {
        std::string_view v;
        // The key has to stand at the start of the line, so "cancelled_write_bytes" is not
        // mistaken for "write_bytes".
        if (field_value(line, "read_bytes", v)) io.read_bytes = take_u64(v);
        else if (field_value(line, "write_bytes", v)) io.write_bytes = take_u64(v);
    });
    return io;
}

// ---- network -----------------------------------------------------------------

Vector<NetCounter> read_net_dev(const Root& root) {
    Vector<NetCounter> out;
    String text;
    if (!read_file(root, "proc/net/dev", text, 1 << 20)) return out;
    parse_net_dev(text, out);
    return out;
}

void parse_net_dev(std::string_view text, Vector<NetCounter>& out) {
    out.clear();
    for_each_line(text, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;  // the two header lines have '|' only
        std::string_view name = trim(line.substr(0, colon));
        if (name.empty()) return;
        // Split at the colon and not at blanks, because the first number may follow the colon
        // without a space. Of the columns after it, the first is the bytes received and the ninth
        // the bytes sent; a line with fewer than nine numbers is dropped whole.
        std::string_view rest = line.substr(colon + 1);
        uint64_t f[9] = {};
        for (int i = 0; i < 9; ++i) {
            if (!parse_u64(next_token(rest), f[i])) return;
        }
        out.push_back(NetCounter{to_string(name), f[0], f[8]});
    });
}

// Sums over all interfaces what was moved since the previous call. Entries are matched by name and
// are not removed, so an interface missing from one reading is compared with its last known
// counters when it comes back.
void NetDeltas::update(const Vector<NetCounter>& now, uint64_t& rx_sum, uint64_t& tx_sum) {
    rx_sum = 0;
    tx_sum = 0;
    for (const NetCounter& c : now) {
        Entry* e = nullptr;
        for (Entry& x : entries_) {
            if (x.name == c.name) {
                e = &x;
                break;
            }
        }
        if (!e) {
            // A new interface only sets its starting point and adds nothing to the sums. Its
            // counters run since the interface came up, and counting them would show a large false
            // burst.
            entries_.push_back(Entry{c.name, c.rx, c.tx});
            continue;
        }
        rx_sum += counter_delta(e->rx, c.rx);
        tx_sum += counter_delta(e->tx, c.tx);
        e->rx = c.rx;
        e->tx = c.tx;
    }
}

// ---- host probe --------------------------------------------------------------

HostProbe::HostProbe(Root root)
    : root_(std::move(root)),
      stat_file_(root_.path("proc/stat")),
      meminfo_file_(root_.path("proc/meminfo")),
      statm_file_(root_.path("proc/self/statm")),
      io_file_(root_.path("proc/self/io")),
      net_file_(root_.path("proc/net/dev")) {}

// Every file is read into the same `text_`, so each text must be parsed before the next read
// replaces it. The traffic, CPU and disk figures cover the time since the previous call, while
// memory and resident size are momentary values.
void HostProbe::refresh() {
    CpuTimes cpu = stat_file_.read(text_, 1 << 20) ? parse_cpu_times(text_) : CpuTimes{};
    mem_ = meminfo_file_.read(text_, 1 << 20) ? parse_meminfo(text_) : MemInfo{};
    int64_t wall = mono_ns();
    int64_t proc_cpu = mono_ns(CLOCK_PROCESS_CPUTIME_ID);
    rss_ = statm_file_.read(text_, 4096) ? parse_statm_rss(text_) : 0;
    IoCounters io = io_file_.read(text_, 4096) ? parse_io(text_) : IoCounters{};
    if (net_file_.read(text_, 1 << 20)) {
        parse_net_dev(text_, net_now_);
    } else {
        net_now_.clear();
    }

    uint64_t rx = 0, tx = 0;
    net_.update(net_now_, rx, tx);
    // The first call has nothing to compare with: it reports zeros for all the differences and
    // only stores the starting values. net_.update runs even then, so that the interfaces are
    // known by the second call.
    if (primed_) {
        host_cpu_ = cpu_usage_percent(cpu_prev_, cpu);
        int64_t dw = wall - wall_prev_ns_;
        int64_t dc = proc_cpu - proc_cpu_prev_ns_;
        // CPU time over elapsed time, where 100 stands for one processor fully used. Threads add
        // up: 1.5 s of CPU time in 0.5 s gives 300.
        process_cpu_ = (dw > 0 && dc > 0) ? static_cast<float>(static_cast<double>(dc) * 100.0 / static_cast<double>(dw)) : 0.0f;
        disk_read_ = counter_delta(io_prev_.read_bytes, io.read_bytes);
        disk_write_ = counter_delta(io_prev_.write_bytes, io.write_bytes);
        net_rx_ = rx;
        net_tx_ = tx;
    } else {
        host_cpu_ = process_cpu_ = 0;
        disk_read_ = disk_write_ = net_rx_ = net_tx_ = 0;
    }
    // A failed reading is not stored. The usage is 0 for this call, and the next good reading is
    // compared with the last good one, over the longer span.
    if (cpu.valid) cpu_prev_ = cpu;
    wall_prev_ns_ = wall;
    proc_cpu_prev_ns_ = proc_cpu;
    io_prev_ = io;
    primed_ = true;
}

// ---- processes -----------------------------------------------------------------

namespace {
// The record layout that the getdents64 system call writes, so the order and the types of the
// fields must stay as they are. `d_name` is only the start of a zero-terminated name that runs on
// past the declared array; records are stepped by `d_reclen`, not by sizeof.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};
}  // namespace

namespace {

// Numeric entries of the directory open at `fd`, read from its start.
void list_pids_at(int fd, Vector<uint32_t>& pids) {
    pids.clear();
    // The directory descriptor is kept between refreshes and stands at its end after a walk.
    // Without going back to the start the second listing would be empty.
    if (lseek(fd, 0, SEEK_SET) != 0) return;
    alignas(8) char buf[16384];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
            if (d->d_reclen == 0) break;
            off += d->d_reclen;
            const char* name = d->d_name;
            // Skips "self", "sys" and the like, and also names with a leading zero, which are not
            // process ids.
            if (*name < '1' || *name > '9') continue;
            uint64_t v = 0;
            bool ok = true;
            for (const char* p = name; *p; ++p) {
                // The bound is tested before the multiplication, so `v` stays below about 4.3
                // billion plus one digit and cannot overflow 64 bits. 4294967299 still gets
                // through here and is turned away by the UINT32_MAX test after the loop.
                if (*p < '0' || *p > '9' || v > UINT32_MAX / 10) {
                    ok = false;
                    break;
                }
                v = v * 10 + static_cast<uint64_t>(*p - '0');
            }
            if (ok && v <= UINT32_MAX) pids.push_back(static_cast<uint32_t>(v));
        }
    }
}

// "<pid>/<file>" into `out` (at least 32 bytes), without stdio.
void pid_rel(uint32_t pid, const char* file, char* out) noexcept {
    // Ten digits hold the largest 32-bit id, 4294967295. They are produced from the last to the
    // first and copied out in reverse; the do-while writes a single "0" for id 0.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid);
    char* p = out;
    while (n) *p++ = digits[--n];
    *p++ = '/';
    while (*file) *p++ = *file++;
    *p = '\0';
}

// The kernel shows a task's name unescaped in stat and, in status, with "\n"
// for a line break and "\\" for a backslash; the process list uses status's form.
void append_status_name(std::string_view comm, String& out) {
    for (char c : comm) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
}

}  // namespace

Vector<uint32_t> list_pids(const Root& root) {
    Vector<uint32_t> pids;
    String dir = root.path("proc");
    int slot = -1;
    const int fd = open_listed(dir.c_str(), AT_FDCWD, O_RDONLY | O_DIRECTORY | O_CLOEXEC, slot);
    if (fd < 0) return pids;
    list_pids_at(fd, pids);
    unlist_and_close(fd, slot);
    return pids;
}

bool parse_process_stat(std::string_view text, ProcRead& out) {
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    size_t open_paren = text.find('(');
    // Searching from the end finds the parenthesis that closes the name even if the name has some
    // of its own: "42 (a) b) S 1" gives "a) b". The columns after it hold no parentheses.
    size_t close_paren = text.rfind(')');
    if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren < open_paren)
        return false;
    std::string_view rest = text.substr(close_paren + 1);
    // Fields from 3 (state) on; utime 14, stime 15, starttime 22, rss 24.
    uint64_t utime = 0, stime = 0, start = 0, rss = 0;
    for (int field = 3; field <= 24; ++field) {
        std::string_view tok = next_token(rest);
        if (tok.empty()) return false;
        uint64_t* dst = field == 14 ? &utime : field == 15 ? &stime : field == 22 ? &start : field == 24 ? &rss : nullptr;
        if (dst && !parse_u64(tok, *dst)) {
            // rss can in principle be negative for kernel threads; treat as 0
            if (field == 24 && tok.front() == '-') *dst = 0;
            else return false;
        }
    }
    String name;
    append_status_name(text.substr(open_paren + 1, close_paren - open_paren - 1), name);
    // The escaping comes before the trim, so a line break at the edge of a name is by now a
    // visible "\n" and is kept; only real blanks are removed. `out` is written from here on only,
    // so a failed parse leaves it unchanged.
    out.name = utf8::lossy(trim(name));
    out.cpu_ticks = utime + stime;
    out.start_ticks = start;
    out.rss_pages = rss;
    return true;
}

std::optional<uint32_t> parse_status_uid(std::string_view text) noexcept {
    std::optional<uint32_t> uid;
    for_each_line(text, [&](std::string_view line) {
        std::string_view v;
        if (!uid && field_value(line, "Uid", v)) {
            uint64_t u = 0;
            // Of the ids on the line only the first, the real user id, is read. An unreadable or
            // too large one leaves the result empty.
            if (parse_u64(v, u) && u <= UINT32_MAX) uid = static_cast<uint32_t>(u);
        }
    });
    return uid;
}

bool read_process(const Root& root, uint32_t pid, ProcRead& out) {
    char rel[48] = "proc/";
    String text;
    pid_rel(pid, "stat", rel + 5);
    // Both files must be readable, since a process can end between the two reads. `out` may
    // already be partly filled when this function returns false and must not be used then.
    if (!read_file(root, rel, text, 8192) || !parse_process_stat(text, out)) return false;
    pid_rel(pid, "status", rel + 5);
    if (!read_file(root, rel, text, 65536)) return false;
    out.uid = parse_status_uid(text);
    return true;
}

uint64_t read_uptime_centis(const Root& root) {
    String text;
    if (!read_file(root, "proc/uptime", text, 256)) return 0;
    std::string_view s = text;
    uint64_t secs = take_u64(s);
    uint64_t centis = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        // Exactly two decimals are taken and missing ones count as 0, so "123.45" gives 12345 and
        // "12.5" gives 1250. Further digits are dropped, not rounded.
        for (int i = 0; i < 2; ++i) {
            centis *= 10;
            if (!s.empty() && s.front() >= '0' && s.front() <= '9') {
                centis += static_cast<uint64_t>(s.front() - '0');
                s.remove_prefix(1);
            }
        }
    }
    return secs * 100 + centis;
}

ProcessTable::ProcessTable(Root root) : root_(std::move(root)), proc_dir_(root_.path("proc")) {}

bool ProcessTable::read_pid_file(uint32_t pid, const char* file, String& out, size_t limit) {
    char rel[32];
    pid_rel(pid, file, rel);
    int slot = -1;
    // The path is relative to the open /proc directory, so the root prefix is neither built nor
    // looked up again for every process. `out` keeps its capacity from one process to the next.
    const int fd = open_listed(rel, proc_dir_.fd(), O_RDONLY | O_CLOEXEC, slot);
    if (fd < 0) return false;
    bool ok = pread_all(fd, out, limit);
    unlist_and_close(fd, slot);
    return ok;
}

const ProcessTable::Prev* ProcessTable::find_prev(uint32_t pid) const noexcept {
    // A binary search, valid only because refresh leaves `prev_` sorted by pid.
    auto it = std::lower_bound(prev_.begin(), prev_.end(), pid, [](const Prev& p, uint32_t v) { return p.pid < v; });
    return it != prev_.end() && it->pid == pid ? &*it : nullptr;
}

// Builds the next table beside the current one and swaps at the end. It returns false only for a
// stop, and then the table, the previous counters and their time are all as before. A /proc that
// cannot be opened counts as an empty table and returns true.
bool ProcessTable::refresh(const std::atomic<bool>* stop) {
    auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    const uint64_t tck = static_cast<uint64_t>(clock_ticks());
    const uint64_t page = static_cast<uint64_t>(page_size());
    if (proc_dir_.fd() < 0) {
        procs_.clear();
        prev_.clear();
        wall_prev_ns_ = mono_ns();
        return true;
    }
    list_pids_at(proc_dir_.fd(), pids_);
    if (stopped()) return false;
    uint64_t uptime_ticks = read_uptime_centis(root_) * tck / 100;
    int64_t wall = mono_ns();
    // Stays 0 on the first call, when there is no earlier time, and then no CPU share is computed
    // below.
    double wall_s = wall_prev_ns_ > 0 && wall > wall_prev_ns_ ? static_cast<double>(wall - wall_prev_ns_) / 1e9 : 0.0;

    Vector<ProcessFigures>& procs = next_procs_;
    Vector<Prev>& prev = next_prev_;
    procs.clear();
    prev.clear();
    procs.reserve(pids_.size());
    prev.reserve(pids_.size());
    ProcRead r;
    for (uint32_t pid : pids_) {
        if (stopped()) return false;
        if (!read_pid_file(pid, "stat", text_, 8192) || !parse_process_stat(text_, r)) continue;  // ended
        const Prev* before = find_prev(pid);
        // Pids are used again, so an equal pid alone is not the same process; the start time has
        // to match as well. Otherwise the counters of a process that has ended would be set
        // against those of its successor. `before` points into `prev_`, which is not changed until
        // the swap.
        const bool known = before && before->start_ticks == r.start_ticks;
        std::optional<uint32_t> uid;
        if (known && before->uid) {
            uid = before->uid;
        } else {
            // First sight, or no user id yet: the one read of status.
            if (!read_pid_file(pid, "status", text_, 65536)) continue;  // ended while we looked
            uid = parse_status_uid(text_);
        }
        ProcessFigures& f = procs.emplace_back();
        f.pid = pid;
        f.name = std::move(r.name);
        f.uid = uid;
        f.rss_bytes = r.rss_pages * page;
        // Both values count ticks since boot. The test guards the unsigned subtraction: the uptime
        // is read before the processes, so one started since then can have the later value, and a
        // failed uptime read gives 0.
        f.run_time_s = uptime_ticks > r.start_ticks ? (uptime_ticks - r.start_ticks) / tck : 0;
        if (known && wall_s > 0) {
            uint64_t d = counter_delta(before->cpu_ticks, r.cpu_ticks);
            // With 100 ticks per second, 50 ticks in 0.5 s are 100 percent, one processor fully
            // used; several busy threads go above that.
            f.cpu_percent = static_cast<float>(static_cast<double>(d) / static_cast<double>(tck) / wall_s * 100.0);
        }
        prev.push_back(Prev{pid, uid, r.cpu_ticks, r.start_ticks});
    }
    // The directory lists processes by ascending pid; anything else is put in order.
    if (!std::is_sorted(prev.begin(), prev.end(), [](const Prev& a, const Prev& b) { return a.pid < b.pid; })) {
        std::sort(prev.begin(), prev.end(), [](const Prev& a, const Prev& b) { return a.pid < b.pid; });
    }
    // The swaps put the old tables into the spare vectors, so their storage serves the next
    // refresh.
    procs_.swap(procs);
    prev_.swap(prev);
    wall_prev_ns_ = wall;
    return true;
}

// ---- users -------------------------------------------------------------------

UserNames read_passwd(const Root& root) {
    UserNames users;
    String text;
    if (!read_file(root, "etc/passwd", text, size_t{32} << 20)) return users;
    for_each_line(text, [&](std::string_view line) {
        // Besides comments, lines that begin with '+' or '-' are skipped: they are directives for
        // including or excluding network accounts and name no local user.
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') return;
        // name:password:uid:gid:gecos:home:shell
        size_t c1 = line.find(':');
        if (c1 == std::string_view::npos || c1 == 0) return;
        size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) return;
        size_t c3 = line.find(':', c2 + 1);
        std::string_view uid_text = line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1);
        uint64_t uid = 0;
        std::string_view digits = uid_text;
        if (!parse_u64(digits, uid) || uid > UINT32_MAX) return;
        std::string_view rest = uid_text;
        take_u64(rest);
        // parse_u64 stops at the first non-digit, so the text is walked once more to see that
        // nothing follows: "1000" is accepted, "1000x" is not.
        if (!rest.empty()) return;
        users.emplace(static_cast<uint32_t>(uid), utf8::lossy(line.substr(0, c1)));
    });
    return users;
}

// ---- host information ----------------------------------------------------------

namespace {
// A shell-style os-release value: quotes removed, backslash escapes resolved.
String os_release_value(std::string_view v) {
    v = trim(v);
    String out;
    char quote = 0;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        quote = v.front();
        v.remove_prefix(1);
    }
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quote && c == quote) break;
        // Inside single quotes a backslash is an ordinary character, as in a shell. Elsewhere it
        // makes the next character literal, so an escaped quote does not end the value; a lone
        // backslash at the very end is kept.
        if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
            out += v[++i];
            continue;
        }
        out += c;
    }
    return out;
}
}  // namespace

OsRelease read_os_release(const Root& root) {
    OsRelease r;
    String text;
    // An empty file in /etc counts like a missing one and leads to the copy under /usr/lib. With
    // neither readable, the result keeps its defaults.
    if (!read_file(root, "etc/os-release", text, 1 << 16) || text.empty()) {
        if (!read_file(root, "usr/lib/os-release", text, 1 << 16)) return r;
    }
    for_each_line(text, [&](std::string_view line) {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        if (key == "NAME") r.name = utf8::lossy(os_release_value(value));
        else if (key == "PRETTY_NAME") r.pretty_name = utf8::lossy(os_release_value(value));
        else if (key == "VERSION_ID") r.version_id = utf8::lossy(os_release_value(value));
    });
    return r;
}

String read_line(const Root& root, std::string_view rel) {
    String text;
    if (!read_file(root, rel, text, 4096)) return String();
    std::string_view s = text;
    // Without a line break find gives npos, and substr then keeps the whole text.
    s = s.substr(0, s.find('\n'));
    return utf8::lossy(trim(s));
}

Vector<CpuEntry> read_cpuinfo(const Root& root) {
    Vector<CpuEntry> cpus;
    String text;
    if (!read_file(root, "proc/cpuinfo", text, size_t{16} << 20)) return cpus;
    for_each_line(text, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        // A "processor" line opens a new entry and the lines after it fill that entry, so there is
        // one per logical processor. Names met before the first such line have no entry to go to
        // and are ignored.
        if (key == "processor") {
            cpus.emplace_back();
        } else if (!cpus.empty()) {
            if (key == "model name") cpus.back().brand = utf8::lossy(value);
            else if (key == "vendor_id") cpus.back().vendor_id = utf8::lossy(value);
        }
    });
    return cpus;
}

// ---- disks ---------------------------------------------------------------------

String decode_mount_field(std::string_view field) {
    auto oct = [](char d) { return d >= '0' && d <= '7'; };
    String out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        // Blanks inside a field are written as a backslash and three octal digits: "\040" is 4 * 8
        // = 32, a space. Values above 255, from "\400" on, do not fit a byte and stay as they are,
        // like any incomplete sequence.
        if (c == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
            int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (v <= 255) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += c;
    }
    return out;
}

Vector<MountEntry> read_mounts(const Root& root) {
    Vector<MountEntry> mounts;
    String text;
    if (!read_file(root, "proc/self/mounts", text, size_t{16} << 20)) return mounts;
    for_each_line(text, [&](std::string_view line) {
        std::string_view rest = line;
        std::string_view dev = next_token(rest);
        std::string_view mp = next_token(rest);
        std::string_view type = next_token(rest);
        if (dev.empty() || mp.empty() || type.empty()) return;
        // Decoding comes after the split into tokens; done before, a space in a mount point would
        // cut the field in two.
        mounts.push_back(MountEntry{decode_mount_field(dev), decode_mount_field(mp), to_string(type)});
    });
    return mounts;
}

bool is_disk_mount(const MountEntry& m) noexcept {
    static constexpr std::string_view kPseudo[] = {
        "proc",      "sysfs",   "devtmpfs", "devpts",     "tmpfs",      "ramfs",       "cgroup",
        "cgroup2",   "securityfs", "pstore", "bpf",       "debugfs",    "tracefs",     "configfs",
        "fusectl",   "mqueue",  "hugetlbfs", "autofs",    "binfmt_misc", "rpc_pipefs", "nsfs",
        "efivarfs",  "selinuxfs", "squashfs", "nfsd",     "rootfs",     "devfs",       "fuse.gvfsd-fuse",
        "fuse.portal", "fuse.lxcfs", "none"};
    std::string_view type = m.fs_type;
    // This test comes first and wins over the ones below: a squashfs image on "/dev/loop0" and a
    // tmpfs mounted at "/" are both turned away.
    for (std::string_view p : kPseudo) {
        if (type == p) return false;
    }
    if (m.mount_point == "/") return true;  // an overlay or other root in a container
    if (m.device.size() > 5 && std::string_view(m.device).substr(0, 5) == "/dev/") return true;
    // These types are accepted by name because their device need not start with "/dev/": it can be
    // a server and path, or the name of a pool.
    static constexpr std::string_view kNetworkOrPool[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph",
                                                         "glusterfs", "zfs", "btrfs", "9p", "lustre", "fuseblk"};
    for (std::string_view t : kNetworkOrPool) {
        if (type == t) return true;
    }
    return false;
}

Vector<DiskListing> list_disks(const Root& root) {
    Vector<DiskListing> out;
    for (MountEntry& m : read_mounts(root)) {
        if (!is_disk_mount(m)) continue;
        // The mount point is looked up below the root prefix, but the listing shows it without:
        // with "/host", "/data" is measured at "/host/data" and reported as "/data". The path is
        // built before the name is moved out further down.
        String path = root.path(m.mount_point);
        struct statvfs st {};
        if (statvfs(path.c_str(), &st) != 0) continue;
        // Block counts are in units of the fragment size; the block size serves only where that is
        // 0. The free space is what ordinary users can still fill, without the blocks reserved for
        // root.
        uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
        out.push_back(DiskListing{std::move(m.mount_point), static_cast<uint64_t>(st.f_blocks) * frsize,
                                  static_cast<uint64_t>(st.f_bavail) * frsize});
    }
    return out;
}

}  // namespace callvane::monitor::procfs
