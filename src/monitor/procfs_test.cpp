/*
 * Checks the procfs readers against three kinds of root: a fixture folder with known figures, a
 * scratch folder that a test fills and rewrites, and the live system. Single readers are compared
 * with the numbers their text contains. The stateful readers, HostProbe, ProcessTable and
 * KeptFile, are called several times on the same object with files changed in between, so each
 * expectation depends on the steps before it, and reordering writes and refreshes changes the
 * expected deltas.
 */
#include "monitor/procfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace callvane::monitor::procfs {
namespace {

// The tests read this tree without writing to it, and its figures are repeated as literals below,
// so a changed fixture file means changed expectations.
const std::string kHostA = std::string(CALLVANE_SOURCE_DIR) + "/src/monitor/testdata/host_a";

Root host_a() { return Root(kHostA); }

// A scratch root whose files a test rewrites between refreshes.
class ScratchRoot {
public:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // resulting path is copied into dir_ before the array goes out of scope.
    ScratchRoot() {
        char tmpl[] = "/tmp/callvane-procfs-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~ScratchRoot() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Truncates and rewrites the same file instead of replacing it, so a descriptor that a
    // KeptFile already holds sees the new text. The temporary stream is closed at the end of its
    // statement, which flushes the text before the next refresh reads it. For a plain name such as
    // "f" the parent is the scratch folder itself.
    void write(const std::string& rel, const std::string& text) {
        std::string path = dir_ + "/" + rel;
        std::string parent = path.substr(0, path.rfind('/'));
        std::system(("mkdir -p '" + parent + "'").c_str());
        std::ofstream(path) << text;
    }
    // Unlinks the file but leaves its folder, so after removing proc/8/stat the entry proc/8 is
    // still listed. A descriptor already open on the file keeps reading the old text, because
    // Linux keeps an unlinked file alive until its last descriptor is closed.
    void remove(const std::string& rel) { unlink((dir_ + "/" + rel).c_str()); }
    Root root() const { return Root(dir_); }

private:
    std::string dir_;
};

// Builds a proc/net/dev text with its two header lines. Each interface has eight receive columns
// followed by eight transmit columns, so the rx bytes are the first number and the tx bytes the
// ninth. Without with_eth the eth0 figures are ignored.
std::string net_dev(uint64_t lo_rx, uint64_t lo_tx, uint64_t eth_rx, uint64_t eth_tx, bool with_eth = true) {
    std::string s =
        "Inter-|   Receive |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    s += "    lo: " + std::to_string(lo_rx) + " 1 0 0 0 0 0 0 " + std::to_string(lo_tx) + " 1 0 0 0 0 0 0\n";
    if (with_eth)
        s += "  eth0: " + std::to_string(eth_rx) + " 1 0 0 0 0 0 0 " + std::to_string(eth_tx) + " 1 0 0 0 0 0 0\n";
    return s;
}

TEST(ProcfsReaders, HostFiguresFromFixture) {
    Root r = host_a();
    CpuTimes cpu = read_cpu_times(r);
    ASSERT_TRUE(cpu.valid);
    EXPECT_EQ(cpu.total, 10000u);  // user..steal; guest is already part of user
    EXPECT_EQ(cpu.idle, 8400u);    // idle + iowait

    MemInfo mem = read_meminfo(r);
    // The kB of meminfo are units of 1024 bytes.
    EXPECT_EQ(mem.total, 16384000ull * 1024);
    EXPECT_EQ(mem.available, 8192000ull * 1024);
    EXPECT_EQ(mem.swap_total, 2097152ull * 1024);

    // The page size is asked at run time because it differs between machines; with 4096-byte pages
    // the 512 resident pages make 2 MiB.
    EXPECT_EQ(read_self_rss(r), 512ull * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    IoCounters io = read_self_io(r);
    EXPECT_EQ(io.read_bytes, 4096u);
    EXPECT_EQ(io.write_bytes, 8192u);

    Vector<NetCounter> net = read_net_dev(r);
    ASSERT_EQ(net.size(), 2u);
    EXPECT_EQ(net[0].name, "lo");
    EXPECT_EQ(net[1].name, "eth0");
    EXPECT_EQ(net[1].rx, 5000000u);
    EXPECT_EQ(net[1].tx, 700000u);

    // Hundredths of a second: 100050 stands for an uptime of 1000.50 s.
    EXPECT_EQ(read_uptime_centis(r), 100050u);
}

TEST(ProcfsReaders, HostInformationFromFixture) {
    SystemStats s = read_host_info(host_a());
    EXPECT_EQ(s.system_name, "Debian GNU/Linux");
    EXPECT_EQ(s.os_version, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(s.kernel_version, "6.1.0-18-amd64");
    EXPECT_EQ(s.host_name, "myhost.example");
    EXPECT_FALSE(s.cpu_arch.empty());
    EXPECT_EQ(s.total_memory, 16000u);  // 16,384,000 kB >> 10
    // In MiB like the memory above: 2,097,152 kB >> 10 = 2048.
    EXPECT_EQ(s.total_swap, 2048u);
    // Processor blocks with the same brand share one map entry and raise its count, so this is the
    // number of different brands, not of processors.
    ASSERT_EQ(s.cpus.size(), 2u);
    const Cpu& xeon = s.cpus.at(String("Intel(R) Xeon(R) CPU @ 2.20GHz"));
    EXPECT_EQ(xeon.count, 2u);
    EXPECT_EQ(xeon.vendor_id, "GenuineIntel");
    EXPECT_EQ(s.cpus.at(String("AMD EPYC 7B12")).vendor_id, "AuthenticAMD");
    EXPECT_TRUE(s.disks.empty());  // disks come from their own thread
}

TEST(ProcfsReaders, OsReleaseWithoutPrettyNameAndMissingFiles) {
    ScratchRoot tmp;
    // One value is quoted and the other bare, and both must come out without quotes. With no
    // PRETTY_NAME, the version text is the name and VERSION_ID joined by a blank.
    tmp.write("usr/lib/os-release", "NAME='Alpine Linux'\nVERSION_ID=3.19.1\n");
    SystemStats s = read_host_info(tmp.root());
    EXPECT_EQ(s.system_name, "Alpine Linux");  // found under usr/lib
    EXPECT_EQ(s.os_version, "Alpine Linux 3.19.1");
    EXPECT_EQ(s.kernel_version, "");
    EXPECT_EQ(s.host_name, "");
    EXPECT_EQ(s.total_memory, 0u);
    EXPECT_TRUE(s.cpus.empty());
}

TEST(ProcfsReaders, MissingFilesGiveZerosAndEmpties) {
    Root r("/nonexistent/callvane-root");
    EXPECT_FALSE(read_cpu_times(r).valid);
    EXPECT_EQ(read_meminfo(r).total, 0u);
    EXPECT_EQ(read_self_rss(r), 0u);
    EXPECT_EQ(read_self_io(r).read_bytes, 0u);
    EXPECT_TRUE(read_net_dev(r).empty());
    EXPECT_TRUE(list_pids(r).empty());
    EXPECT_TRUE(read_passwd(r).empty());
    EXPECT_TRUE(read_mounts(r).empty());
    EXPECT_TRUE(read_cpuinfo(r).empty());
    EXPECT_EQ(read_uptime_centis(r), 0u);

    HostProbe probe(r);
    probe.refresh();
    // The first refresh just primes the probe; the second goes through the delta calculation, here
    // with missing readings on both sides.
    probe.refresh();
    EXPECT_EQ(probe.total_memory(), 0u);
    EXPECT_EQ(probe.host_cpu_percent(), 0.0f);
    EXPECT_EQ(probe.disk_read_delta(), 0u);
    EXPECT_EQ(probe.net_rx_delta(), 0u);

    ProcessTable table(r);
    table.refresh();
    EXPECT_TRUE(table.processes().empty());
}

TEST(ProcfsReaders, MeminfoWithoutMemAvailable) {
    ScratchRoot tmp;
    tmp.write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\n");
    MemInfo m = read_meminfo(tmp.root());
    EXPECT_EQ(m.total, 1000u * 1024);
    // MemFree + Buffers + Cached: 100 + 20 + 30 = 150 kB.
    EXPECT_EQ(m.available, 150u * 1024);
}

TEST(ProcfsHostProbe, DeltasBetweenRefreshesAndBackwardsCounters) {
    ScratchRoot tmp;
    auto write_all = [&](uint64_t busy, uint64_t idle, uint64_t rd, uint64_t wr, const std::string& net) {
        // Busy time goes into the user column and idle time into the fourth, the rest being 0, so
        // the total is simply busy + idle.
        tmp.write("proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n");
        tmp.write("proc/self/io", "read_bytes: " + std::to_string(rd) + "\nwrite_bytes: " + std::to_string(wr) + "\n");
        tmp.write("proc/net/dev", net);
    };
    tmp.write("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
    tmp.write("proc/self/statm", "100 3 0 0 0 0 0\n");

    // proc/stat does not exist yet at this point, which is fine because a KeptFile opens its file
    // on the first read.
    HostProbe probe(tmp.root());
    write_all(100, 100, 1000, 2000, net_dev(10, 20, 0, 0, false));
    probe.refresh();  // primes: every delta 0
    EXPECT_EQ(probe.disk_read_delta(), 0u);
    EXPECT_EQ(probe.net_rx_delta(), 0u);
    EXPECT_EQ(probe.host_cpu_percent(), 0.0f);
    EXPECT_EQ(probe.total_memory() - probe.available_memory(), 1024u * 1024);

    // busy +75 of +100; disk forward; lo forward; eth0 seen for the first time.
    write_all(175, 125, 1500, 2600, net_dev(110, 70, 5000, 6000));
    probe.refresh();
    // The total goes from 200 to 300 and idle from 100 to 125, so 75 of the 100 elapsed ticks were
    // busy.
    EXPECT_FLOAT_EQ(probe.host_cpu_percent(), 75.0f);
    EXPECT_EQ(probe.disk_read_delta(), 500u);
    EXPECT_EQ(probe.disk_write_delta(), 600u);
    EXPECT_EQ(probe.net_rx_delta(), 100u);  // eth0's first reading adds nothing
    EXPECT_EQ(probe.net_tx_delta(), 50u);

    // Everything goes backwards except eth0 rx.
    write_all(175, 125, 10, 20, net_dev(5, 5, 5500, 100));
    probe.refresh();
    EXPECT_EQ(probe.host_cpu_percent(), 0.0f);  // nothing elapsed
    EXPECT_EQ(probe.disk_read_delta(), 0u);
    EXPECT_EQ(probe.disk_write_delta(), 0u);
    // Each interface is clamped before summing: lo falls from 110 to 5 and gives 0, eth0 rises
    // from 5000 to 5500 and gives 500. A delta of the summed counters would be 5505 - 5110 = 395.
    EXPECT_EQ(probe.net_rx_delta(), 500u);
    EXPECT_EQ(probe.net_tx_delta(), 0u);

    // eth0 disappears (kept, adds nothing); the io file goes missing.
    tmp.remove("proc/self/io");
    tmp.write("proc/net/dev", net_dev(15, 25, 0, 0, false));
    probe.refresh();
    // lo alone, from 5 to 15; the entry of eth0 stays at 5500 received and 100 sent.
    EXPECT_EQ(probe.net_rx_delta(), 10u);
    EXPECT_EQ(probe.net_tx_delta(), 20u);
    EXPECT_EQ(probe.disk_read_delta(), 0u);
    // eth0 comes back: measured from its last reading.
    tmp.write("proc/net/dev", net_dev(15, 25, 5600, 300));
    probe.refresh();
    // 5600 - 5500 for eth0, while lo stands still. Had the entry been dropped, this would count as
    // a first sight and give 0.
    EXPECT_EQ(probe.net_rx_delta(), 100u);
    EXPECT_EQ(probe.net_tx_delta(), 200u);
}

TEST(ProcfsProcessTable, FixtureProcessesAndVanishedOnes) {
    Vector<uint32_t> pids = list_pids(host_a());
    // Directory order is not fixed, so the pids are sorted before comparing.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (Vector<uint32_t>{100, 200, 300, 400}));  // "self", "net", "sys" are not pids

    ProcessTable table(host_a());
    table.refresh();
    // A copy, because processes() returns a const reference to the table's own vector and the
    // check needs pid order.
    Vector<ProcessFigures> procs = table.processes();
    std::sort(procs.begin(), procs.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(procs.size(), 2u);  // 300 has no status, 400 nothing at all

    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t tck = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    // Converts hundredths of a second to clock ticks, the unit of the start times. At 100 ticks
    // per second, pid 100 has run (100050 - 5000) / 100 = 950 whole seconds.
    const uint64_t uptime_ticks = 100050 * tck / 100;

    EXPECT_EQ(procs[0].pid, 100u);
    EXPECT_EQ(procs[0].name, "php-fpm");
    EXPECT_EQ(procs[0].uid, std::optional<uint32_t>(0));
    EXPECT_EQ(procs[0].rss_bytes, 300 * page);
    EXPECT_EQ(procs[0].run_time_s, (uptime_ticks - 5000) / tck);
    EXPECT_EQ(procs[0].cpu_percent, 0.0f);  // first sight

    // The name itself holds blanks and parentheses, so the stat text cannot be split at the first
    // blank or the first closing parenthesis.
    EXPECT_EQ(procs[1].name, "my (odd) proc");
    EXPECT_EQ(procs[1].uid, std::optional<uint32_t>(1000));
    EXPECT_EQ(procs[1].rss_bytes, 1000 * page);
    EXPECT_EQ(procs[1].run_time_s, (uptime_ticks - 90000) / tck);
}

TEST(ProcfsProcessTable, CpuFromTickDeltasAndPidReuse) {
    ScratchRoot tmp;
    // Puts utime in field 14 and the start time in field 22; stime is 0 and the resident size 10
    // pages.
    auto stat = [](int pid, uint64_t utime, uint64_t start) {
        return std::to_string(pid) + " (w) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " 0 0 0 20 0 1 0 " +
               std::to_string(start) + " 0 10 0\n";
    };
    tmp.write("proc/uptime", "50.00 10.00\n");
    tmp.write("proc/7/stat", stat(7, 100, 10));
    tmp.write("proc/7/status", "Name:\tw\n");
    tmp.write("proc/8/stat", stat(8, 100, 10));
    tmp.write("proc/8/status", "Name:\tv\n");
    ProcessTable table(tmp.root());
    table.refresh();
    // CPU usage is divided by the wall time between refreshes, so the pause makes sure that a
    // measurable time has passed.
    usleep(20000);
    tmp.write("proc/7/stat", stat(7, 10100, 10));   // a lot of CPU since the last cycle
    tmp.write("proc/8/stat", stat(8, 10100, 11));   // same pid, another process (new start time)
    table.refresh();
    ASSERT_EQ(table.processes().size(), 2u);
    for (const ProcessFigures& p : table.processes()) {
        if (p.pid == 7) {
            EXPECT_GT(p.cpu_percent, 0.0f);
        } else {
            // The 10000 extra ticks do not count here: with start time 11 instead of 10, pid 8 is
            // seen for the first time.
            EXPECT_EQ(p.cpu_percent, 0.0f);
        }
        EXPECT_FALSE(p.uid.has_value());  // status without Uid:
    }
    // Ended processes leave the table; a counter that went backwards gives 0.
    tmp.remove("proc/8/stat");
    tmp.write("proc/7/stat", stat(7, 5, 10));
    table.refresh();
    ASSERT_EQ(table.processes().size(), 1u);
    EXPECT_EQ(table.processes()[0].cpu_percent, 0.0f);
}

TEST(ProcfsProcessTable, StatusReadOncePerProcessAndNamesAsStatusShowsThem) {
    ScratchRoot tmp;
    tmp.write("proc/uptime", "50.00 10.00\n");
    // The kernel writes a task name raw into stat and escapes line breaks and
    // backslashes in status; the table gives status's form.
    tmp.write("proc/7/stat", "7 (a\\b\nc) S 1 1 1 0 -1 0 0 0 0 0 1 0 0 0 20 0 1 0 10 0 10 0\n");
    // The file holds the escaped form: the single backslash of stat appears as two, and the line
    // break as a backslash and an n.
    tmp.write("proc/7/status", "Name:\ta\\\\b\\nc\nUid:\t33\t33\t33\t33\n");
    tmp.write("proc/8/stat", "8 (w) S 1 1 1 0 -1 0 0 0 0 0 1 0 0 0 20 0 1 0 10 0 10 0\n");
    tmp.write("proc/8/status", "Name:\tw\n");  // no Uid: looked for again next time
    ProcessTable table(tmp.root());
    ASSERT_TRUE(table.refresh());
    // Returns a pointer into the table's vector, which a refresh replaces, so look the process up
    // again after each refresh instead of keeping the pointer.
    auto find = [&](uint32_t pid) -> const ProcessFigures* {
        for (const ProcessFigures& p : table.processes())
            if (p.pid == pid) return &p;
        return nullptr;
    };
    ASSERT_NE(find(7), nullptr);
    EXPECT_EQ(find(7)->name, "a\\\\b\\nc");
    EXPECT_EQ(find(7)->uid, std::optional<uint32_t>(33));

    // Known user id: status is not read again; unknown: read again (gone: skipped).
    tmp.remove("proc/7/status");
    tmp.remove("proc/8/status");
    ASSERT_TRUE(table.refresh());
    ASSERT_NE(find(7), nullptr);
    EXPECT_EQ(find(7)->uid, std::optional<uint32_t>(33));
    EXPECT_EQ(find(8), nullptr);

    // The same pid with another start time is another process: status again.
    tmp.write("proc/7/stat", "7 (x) S 1 1 1 0 -1 0 0 0 0 0 1 0 0 0 20 0 1 0 11 0 10 0\n");
    ASSERT_TRUE(table.refresh());
    // Start time 11 makes the remembered user id 33 useless, and with status gone the new process
    // cannot be completed.
    EXPECT_EQ(find(7), nullptr);
    tmp.write("proc/7/status", "Name:\tx\nUid:\t44\t44\t44\t44\n");
    ASSERT_TRUE(table.refresh());
    ASSERT_NE(find(7), nullptr);
    EXPECT_EQ(find(7)->uid, std::optional<uint32_t>(44));
    EXPECT_EQ(find(7)->name, "x");
}

TEST(ProcfsProcessTable, StoppedWalkLeavesTheTableAsItWas) {
    ProcessTable table(host_a());
    ASSERT_TRUE(table.refresh());
    ASSERT_EQ(table.processes().size(), 2u);
    // Set before the walk begins, so the refresh gives up and the two processes must still come
    // from the earlier one.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(table.refresh(&stop));
    EXPECT_EQ(table.processes().size(), 2u);
    stop = false;
    EXPECT_TRUE(table.refresh(&stop));
}

TEST(ProcfsProcessTable, LiveNamesMatchStatus) {
    // A name with a space, a backslash and a line break, as status shows it.
    char old_name[17] = {};
    // The kernel writes at most 16 bytes including the terminator, which fits the zeroed array.
    // The old name is put back below, since the name belongs to the thread and would outlast the
    // test.
    prctl(PR_GET_NAME, old_name);
    // Eight characters, within the 15 that Linux keeps. The table and status must both be read
    // before the old name is restored.
    prctl(PR_SET_NAME, "cv t\\x\ny");
    ProcessTable table{Root()};
    ASSERT_TRUE(table.refresh());
    std::ifstream f("/proc/self/status");
    std::string line, status_name;
    // Reading by lines is enough although the name has a line break, because status shows it
    // escaped on one line.
    while (std::getline(f, line))
        if (line.rfind("Name:\t", 0) == 0) {
            status_name = line.substr(6);
            break;
        }
    prctl(PR_SET_NAME, old_name);
    bool found = false;
    for (const ProcessFigures& p : table.processes()) {
        if (p.pid != static_cast<uint32_t>(getpid())) continue;
        found = true;
        EXPECT_EQ(std::string(p.name), status_name);
        EXPECT_EQ(std::string(p.name), "cv t\\\\x\\ny");
        EXPECT_TRUE(p.uid.has_value());
        EXPECT_EQ(*p.uid, getuid());
    }
    EXPECT_TRUE(found);
}

TEST(ProcfsKeptFile, RereadsFromTheStartAndGrowsItsBuffer) {
    ScratchRoot tmp;
    tmp.write("f", "first\n");
    KeptFile file(tmp.root().path("f"));
    String text;
    ASSERT_TRUE(file.read(text, 1 << 20));
    EXPECT_EQ(text, "first\n");
    // Far longer than the first text, so the buffer left from the six-byte read has to grow.
    std::string big(10000, 'x');
    tmp.write("f", big);  // rewritten in place
    ASSERT_TRUE(file.read(text, 1 << 20));
    EXPECT_EQ(std::string(text), big);
    ASSERT_TRUE(file.read(text, 100));  // the limit holds
    EXPECT_EQ(text.size(), 100u);

    KeptFile missing(tmp.root().path("nope"));
    EXPECT_FALSE(missing.read(text, 100));
    // A failed read also clears the 100 bytes left from the read before, so a caller does not see
    // stale text.
    EXPECT_TRUE(text.empty());
}

TEST(ProcfsReaders, PasswdUsers) {
    UserNames users = read_passwd(host_a());
    EXPECT_EQ(users.size(), 3u);
    EXPECT_EQ(users.at(0), "root");
    EXPECT_EQ(users.at(1), "daemon");
    EXPECT_EQ(users.at(1000), "alice");  // the first entry of a uid wins
}

TEST(ProcfsMounts, DecodeAndFilter) {
    // Escapes are three octal digits: 040 is 32, a blank. Below, 011 is a tab, 134 a backslash and
    // 012 a line break.
    EXPECT_EQ(decode_mount_field("/mnt/my\\040disk"), "/mnt/my disk");
    EXPECT_EQ(decode_mount_field("/a\\011b\\134c\\012"), String("/a\tb\\c\n"));
    EXPECT_EQ(decode_mount_field("/trailing\\04"), "/trailing\\04");  // incomplete escape stays
    // 9 is not an octal digit, so the text stays as it is.
    EXPECT_EQ(decode_mount_field("/x\\999"), "/x\\999");

    Vector<MountEntry> mounts = read_mounts(host_a());
    ASSERT_EQ(mounts.size(), 11u);
    Vector<String> kept;
    for (const MountEntry& m : mounts)
        if (is_disk_mount(m)) kept.push_back(m.mount_point);
    EXPECT_EQ(kept, (Vector<String>{"/", "/mnt/my disk", String("/mnt/tab\tand\\slash"), "/srv/nfs"}));

    // A container's root overlay is kept; other overlays are not.
    EXPECT_TRUE(is_disk_mount(MountEntry{"overlay", "/", "overlay"}));
    // The same type at another mount point is dropped: for an overlay, being the root mount is
    // what decides.
    EXPECT_FALSE(is_disk_mount(MountEntry{"overlay", "/merged", "overlay"}));
    // Being the root mount does not help a memory file system.
    EXPECT_FALSE(is_disk_mount(MountEntry{"tmpfs", "/", "tmpfs"}));
}

TEST(ProcfsMounts, ListDisksUsesStatvfsUnderTheRoot) {
    // Only "/" exists under the fixture root; the other kept mounts fail statvfs.
    Vector<DiskListing> disks = list_disks(host_a());
    ASSERT_EQ(disks.size(), 1u);
    // The path as the mount table gives it, without the fixture folder in front, although statvfs
    // looks under that folder.
    EXPECT_EQ(disks[0].mount_point, "/");
    // The sizes are those of whatever file system holds the fixture, so just their bounds can be
    // checked.
    EXPECT_GT(disks[0].total, 0u);
    EXPECT_LE(disks[0].available, disks[0].total);
}

TEST(ProcfsReaders, LiveSystemSanity) {
    Root r;
    EXPECT_TRUE(read_cpu_times(r).valid);
    EXPECT_GT(read_meminfo(r).total, 0u);
    EXPECT_GT(read_self_rss(r), 0u);
    Vector<uint32_t> pids = list_pids(r);
    // The figures of a live system are not known in advance, but the test's own process is certain
    // to be running and listed.
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<uint32_t>(getpid())), pids.end());
    ProcRead self;
    EXPECT_TRUE(read_process(r, static_cast<uint32_t>(getpid()), self));
    EXPECT_FALSE(self.name.empty());
}

}  // namespace
}  // namespace callvane::monitor::procfs
