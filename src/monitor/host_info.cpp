// The host-information collector: static host facts, once per process, with a
// helper thread for the disk list that gets at most 5 seconds.
#include <errno.h>
#include <sys/utsname.h>
#include <time.h>

#include <new>
#include <utility>

#include "common/utf8.h"
#include "monitor/monitor.h"
#include "monitor/procfs.h"

namespace callvane::monitor {

// ---- host facts ----------------------------------------------------------------

SystemStats procfs::read_host_info(const Root& root) {
    SystemStats s;
    OsRelease os = read_os_release(root);
    s.system_name = os.name;
    // The pretty name wins; otherwise the version is built as name, space, version id, and stays
    // unset when both names are empty.
    if (!os.pretty_name.empty()) {
        s.os_version = os.pretty_name;
    } else if (!os.name.empty()) {
        s.os_version = os.name;
        if (!os.version_id.empty()) {
            s.os_version += ' ';
            s.os_version += os.version_id;
        }
    }
    s.kernel_version = read_line(root, "proc/sys/kernel/osrelease");
    s.host_name = read_line(root, "proc/sys/kernel/hostname");
    struct utsname u {};
    if (uname(&u) == 0) s.cpu_arch = utf8::lossy(u.machine);

    MemInfo mem = read_meminfo(root);
    // Shifting by 20 divides by 1,048,576 and drops the remainder: 8,589,934,592 becomes 8,192.
    s.total_memory = static_cast<uint32_t>(mem.total >> 20);
    s.total_swap = static_cast<uint32_t>(mem.swap_total >> 20);

    for (CpuEntry& cpu : read_cpuinfo(root)) {
        // Entries are grouped by brand, so eight with the same brand give one item with count 8
        // and the first one's vendor. The lookup has to precede the move of the brand below.
        auto it = s.cpus.find(std::string_view(cpu.brand));
        if (it != s.cpus.end()) {
            ++it->second.count;
        } else {
            s.cpus.emplace(std::move(cpu.brand), Cpu{std::move(cpu.vendor_id), 1});
        }
    }
    return s;
}

// ---- disks ---------------------------------------------------------------------

detail::DiskMap detail::merge_disks(const Vector<DiskEntry>& disks) {
    // Size pair -> index of the chosen entry; few mounts, so a linear search will do.
    struct Slot {
        uint64_t total, available;
        size_t chosen;
    };
    Vector<Slot> slots;
    for (size_t i = 0; i < disks.size(); ++i) {
        const DiskEntry& d = disks[i];
        if (d.total == 0 || !utf8::is_valid(d.mount_point)) continue;
        Slot* slot = nullptr;
        for (Slot& s : slots) {
            // Both figures must match, so separate disks that happen to have equal total and
            // available sizes also share a slot.
            if (s.total == d.total && s.available == d.available) {
                slot = &s;
                break;
            }
        }
        if (!slot) {
            slots.push_back(Slot{d.total, d.available, i});
            continue;
        }
        const String& old_mp = disks[slot->chosen].mount_point;
        const String& new_mp = d.mount_point;
        // Pairwise choice gives the same winner in any input order: "/mnt/a" loses to "/b"
        // (shorter), and "/b" loses to "/".
        bool take_new;
        if (old_mp == "/") take_new = false;
        else if (new_mp == "/") take_new = true;
        else if (new_mp.size() != old_mp.size()) take_new = new_mp.size() < old_mp.size();
        else take_new = new_mp < old_mp;  // bytewise; identical keeps the old one
        if (take_new) slot->chosen = i;
    }
    DiskMap out;
    for (const Slot& s : slots) {
        // A mount point chosen by two slots, listed with differing sizes, ends with the figures of
        // the later slot.
        out.insert_or_assign(disks[s.chosen].mount_point, Disk{s.total, s.available});
    }
    return out;
}

namespace {

// One-slot channel between the collector and the disk helper; the last of the
// two to let go frees it.
struct DiskChannel {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    bool cond_ok = false;
    bool delivered = false;
    // Set even when no map could be made, so a failed helper ends the wait early.
    bool helper_done = false;
    bool receiver_gone = false;
    detail::DiskMap* value = nullptr;
    // One reference for the collector and one for the helper, counted before the thread exists.
    std::atomic<int> refs{2};
};

DiskChannel* new_channel() noexcept {
    void* mem = mi_malloc(sizeof(DiskChannel));
    if (!mem) return nullptr;
    auto* ch = new (mem) DiskChannel();
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) == 0) {
        // Must be the clock that receive_disks reads for its deadline; changes to the wall clock
        // then do not stretch or shorten the wait.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        ch->cond_ok = pthread_cond_init(&ch->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ch->cond_ok) {
        mi_free(ch);
        return nullptr;
    }
    return ch;
}

void release_channel(DiskChannel* ch) noexcept {
    // fetch_sub returns the old count, so 1 means the last holder. Acquire-release ordering makes
    // the other side's writes visible before the channel is torn down.
    if (ch->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (ch->value) MiDelete<detail::DiskMap>()(ch->value);
    pthread_cond_destroy(&ch->cond);
    pthread_mutex_destroy(&ch->mutex);
    mi_free(ch);
}

// The disk helper's body: lists the disks and sends the map once.
void* disk_helper_main(void* arg) {
    auto* ch = static_cast<DiskChannel*>(arg);
    detail::DiskMap* map = nullptr;
    // An exception may not leave a thread body; after one, map stays null and the completion
    // signal below is still sent.
    try {
        Vector<detail::DiskEntry> entries;
        for (procfs::DiskListing& d : procfs::list_disks(procfs::Root())) {
            entries.push_back(detail::DiskEntry{std::move(d.mount_point), d.total, d.available});
        }
        map = make_box<detail::DiskMap>(detail::merge_disks(entries)).release();
    } catch (...) {
    }
    pthread_mutex_lock(&ch->mutex);
    if (map && !ch->receiver_gone) {
        ch->value = map;
        ch->delivered = true;
        // Ownership has passed to the channel; clearing the pointer keeps the delete below from
        // freeing the map.
        map = nullptr;
    }
    ch->helper_done = true;
    pthread_cond_signal(&ch->cond);
    pthread_mutex_unlock(&ch->mutex);
    if (map) MiDelete<detail::DiskMap>()(map);  // nobody waits any more
    release_channel(ch);
    return nullptr;
}

// The disk map, or empty when it does not come within `wait_s` seconds.
detail::DiskMap receive_disks(long wait_s) {
    detail::DiskMap disks;
    DiskChannel* ch = new_channel();
    if (!ch) return disks;
    pthread_t helper{};
    if (!detail::spawn_thread(&helper, disk_helper_main, ch, "callvane-disks")) {
        // The helper never started, so its reference is dropped here; the release that follows
        // then sees 1 and frees the channel.
        ch->refs.fetch_sub(1, std::memory_order_relaxed);
        release_channel(ch);
        return disks;
    }
    // Nobody joins the helper: it may outlast the wait, and its own reference keeps the channel
    // alive until it finishes.
    pthread_detach(helper);

    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The deadline is absolute and computed once, so spurious wake-ups do not extend the total
    // wait.
    deadline.tv_sec += wait_s;
    detail::DiskMap* got = nullptr;
    pthread_mutex_lock(&ch->mutex);
    // The flags are tested under the mutex before waiting, so a signal sent before this point is
    // not missed.
    while (!ch->delivered && !ch->helper_done) {
        int rc = pthread_cond_timedwait(&ch->cond, &ch->mutex, &deadline);
        if (rc == ETIMEDOUT) break;
    }
    // Tested after a timeout as well, so a map that arrived just as the wait expired is still
    // used.
    if (ch->delivered) {
        got = ch->value;
        ch->value = nullptr;
    }
    // Set in the same lock hold as the check above: the helper has either delivered already or
    // will see this flag and free its map itself.
    ch->receiver_gone = true;
    pthread_mutex_unlock(&ch->mutex);
    release_channel(ch);
    if (got) {
        disks = std::move(*got);
        MiDelete<detail::DiskMap>()(got);
    }
    return disks;
}

}  // namespace

void detail::collect_host_info() noexcept {
    try {
        Box<SystemStats> stats = make_box<SystemStats>(procfs::read_host_info(procfs::Root()));
        // Blocks for up to 5 seconds; on a timeout the other facts are still published, with an
        // empty disk map.
        stats->disks = receive_disks(5);
        // Published last, once the disks are filled in; an exception before this point publishes
        // nothing.
        set_system_stats(stats.release());
    } catch (...) {
    }
}

}  // namespace callvane::monitor
