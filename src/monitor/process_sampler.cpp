// The process-list sampler thread: about every 500 ms the busiest and the
// largest processes of the host into the process list.
#include <algorithm>

#include "monitor/monitor.h"
#include "monitor/procfs.h"

namespace callvane::monitor {

namespace {

constexpr size_t kTopEach = 50;
constexpr size_t kMaxListed = 100;
constexpr uint32_t kUserRefreshCycles = 20;

// The pause between two cycles: twenty 25 ms sleeps, taken as one wait that a
// stop ends at once.
constexpr uint32_t kPauseMs = 500;

Vector<ProcessSnapshot> snapshots_of(const procfs::ProcessTable& table, const procfs::UserNames& users,
                                     uint64_t total_memory) {
    Vector<ProcessSnapshot> list;
    list.reserve(table.processes().size());
    for (const procfs::ProcessFigures& p : table.processes()) {
        ProcessSnapshot s;
        s.pid = p.pid;
        s.name = p.name;
        if (p.uid) {
            auto it = users.find(*p.uid);
            if (it != users.end()) s.user = it->second;
        }
        s.cpu_usage = detail::percent_x100(p.cpu_percent);
        s.memory_rss_bytes = p.rss_bytes;
        s.memory_percent = detail::memory_share(p.rss_bytes, total_memory);
        s.run_time_s = p.run_time_s;
        list.push_back(std::move(s));
    }
    return list;
}

}  // namespace

uint32_t detail::memory_share(uint64_t rss, uint64_t total) noexcept {
    if (total == 0) return 0;
    double v = static_cast<double>(rss) / static_cast<double>(total) * 10000.0;
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

Vector<ProcessSnapshot> detail::select_processes(Vector<ProcessSnapshot> list) {
    const size_t n = list.size();
    Vector<uint32_t> by_cpu(n), by_mem(n);
    for (size_t i = 0; i < n; ++i) by_cpu[i] = by_mem[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_cpu.begin(), by_cpu.end(),
                     [&](uint32_t a, uint32_t b) { return list[a].cpu_usage > list[b].cpu_usage; });
    std::stable_sort(by_mem.begin(), by_mem.end(),
                     [&](uint32_t a, uint32_t b) { return list[a].memory_rss_bytes > list[b].memory_rss_bytes; });

    Vector<uint32_t> merged;
    merged.reserve(2 * kTopEach);
    HashSet<uint32_t, FastIntHash> seen;
    auto take = [&](const Vector<uint32_t>& order) {
        for (size_t i = 0; i < order.size() && i < kTopEach; ++i) {
            if (seen.insert(list[order[i]].pid).second) merged.push_back(order[i]);
        }
    };
    take(by_cpu);
    take(by_mem);

    std::stable_sort(merged.begin(), merged.end(), [&](uint32_t a, uint32_t b) {
        if (list[a].cpu_usage != list[b].cpu_usage) return list[a].cpu_usage > list[b].cpu_usage;
        return list[a].memory_rss_bytes > list[b].memory_rss_bytes;
    });
    if (merged.size() > kMaxListed) merged.resize(kMaxListed);

    Vector<ProcessSnapshot> out;
    out.reserve(merged.size());
    for (uint32_t i : merged) out.push_back(std::move(list[i]));  // each index appears once
    return out;
}

void detail::run_process_sampler(StopSignal& stop) noexcept {
    try {
        if (stop.stopped()) return;  // stopped before this thread first ran
        procfs::Root root;
        procfs::ProcessTable table{root};
        procfs::UserNames users = procfs::read_passwd(root);
        const uint64_t total_memory = procfs::read_meminfo(root).total;
        uint32_t cycles = 0;
        while (!stop.stopped()) {
            try {
                // A stop in the middle of the walk ends the thread without publishing.
                if (!table.refresh(&stop.flag())) return;
                Vector<ProcessSnapshot> list = select_processes(snapshots_of(table, users, total_memory));
                publish_processes(list);
                // `list` now holds the previous content; it is released here, outside the lock
            } catch (...) {
            }
            PROCESS_ITERS.fetch_add(1, std::memory_order_relaxed);
            if (++cycles % kUserRefreshCycles == 0) {
                try {
                    users = procfs::read_passwd(root);
                } catch (...) {
                }
            }
            if (stop.wait_ms(kPauseMs)) return;
        }
    } catch (...) {
    }
}

}  // namespace callvane::monitor
