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

// The table's sort keys, in table order.
void keys_of(const procfs::ProcessTable& table, Vector<detail::ProcessKey>& keys) {
    keys.clear();
    keys.reserve(table.processes().size());
    for (const procfs::ProcessFigures& p : table.processes()) {
        keys.push_back(detail::ProcessKey{p.pid, detail::percent_x100(p.cpu_percent), p.rss_bytes});
    }
}

// Snapshots of the chosen processes only: names and users are copied for at
// most 100 processes, whatever the size of the table.
Vector<ProcessSnapshot> snapshots_at(const procfs::ProcessTable& table, const Vector<uint32_t>& places,
                                     const procfs::UserNames& users, uint64_t total_memory) {
    Vector<ProcessSnapshot> list;
    list.reserve(places.size());
    for (uint32_t i : places) {
        const procfs::ProcessFigures& p = table.processes()[i];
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

void detail::select_process_places(const Vector<ProcessKey>& keys, Vector<uint32_t>& places,
                                   Vector<uint32_t>& scratch) {
    const size_t n = keys.size();
    places.clear();
    // The first 50 of each stable ordering are all the merge looks at: a
    // stable partial sort keeps the same entries in the same order.
    auto top = [&](auto greater) {
        scratch.resize(n);
        for (size_t i = 0; i < n; ++i) scratch[i] = static_cast<uint32_t>(i);
        auto by = [&](uint32_t a, uint32_t b) { return greater(keys[a], keys[b]) || (!greater(keys[b], keys[a]) && a < b); };
        const size_t k = n < kTopEach ? n : kTopEach;
        std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end(), by);
        scratch.resize(k);
    };
    auto take = [&]() {
        for (uint32_t i : scratch) {
            bool seen = false;
            for (uint32_t j : places) {
                if (keys[j].pid == keys[i].pid) {
                    seen = true;
                    break;
                }
            }
            if (!seen) places.push_back(i);
        }
    };
    top([](const ProcessKey& a, const ProcessKey& b) { return a.cpu_usage > b.cpu_usage; });
    take();
    top([](const ProcessKey& a, const ProcessKey& b) { return a.memory_rss_bytes > b.memory_rss_bytes; });
    take();
    std::stable_sort(places.begin(), places.end(), [&](uint32_t a, uint32_t b) {
        if (keys[a].cpu_usage != keys[b].cpu_usage) return keys[a].cpu_usage > keys[b].cpu_usage;
        return keys[a].memory_rss_bytes > keys[b].memory_rss_bytes;
    });
    if (places.size() > kMaxListed) places.resize(kMaxListed);
}

Vector<ProcessSnapshot> detail::select_processes(Vector<ProcessSnapshot> list) {
    Vector<ProcessKey> keys;
    keys.reserve(list.size());
    for (const ProcessSnapshot& s : list) keys.push_back(ProcessKey{s.pid, s.cpu_usage, s.memory_rss_bytes});
    Vector<uint32_t> places, scratch;
    select_process_places(keys, places, scratch);
    Vector<ProcessSnapshot> out;
    out.reserve(places.size());
    for (uint32_t i : places) out.push_back(std::move(list[i]));  // each place appears once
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
        Vector<ProcessKey> keys;
        Vector<uint32_t> places, scratch;
        while (!stop.stopped()) {
            try {
                // A stop in the middle of the walk ends the thread without publishing.
                if (!table.refresh(&stop.flag())) return;
                keys_of(table, keys);
                select_process_places(keys, places, scratch);
                Vector<ProcessSnapshot> list = snapshots_at(table, places, users, total_memory);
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
