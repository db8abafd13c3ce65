#include "serialization/histogram.h"

#include <algorithm>

#include "monitor/trace_histogram.h"

namespace callvane {

namespace {

constexpr int64_t I32_MIN = INT32_MIN;
constexpr int64_t I32_MAX = INT32_MAX;

int32_t sat32(int64_t v) noexcept { return static_cast<int32_t>(std::clamp(v, I32_MIN, I32_MAX)); }
int32_t time_of(const SystemStatSnapshot& s) noexcept { return static_cast<int32_t>(s.t_ms); }

}  // namespace

namespace system {

bool all_zero_u32(std::span<const uint32_t> values) noexcept {
    return std::all_of(values.begin(), values.end(), [](uint32_t v) { return v == 0; });
}

bool all_zero_u64(std::span<const uint64_t> values) noexcept {
    return std::all_of(values.begin(), values.end(), [](uint64_t v) { return v == 0; });
}

}  // namespace system

namespace trie_compressor {

void sort_samples_by_time(Vector<SystemStatSnapshot>& samples) {
    if (std::is_sorted(samples.begin(), samples.end(),
                       [](const auto& a, const auto& b) { return time_of(a) < time_of(b); }))
        return;  // the usual case: samples arrive in time order
    // Stable: sort positions by (time, position), then permute.
    Vector<uint32_t> order(samples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        int32_t ta = time_of(samples[a]), tb = time_of(samples[b]);
        return ta != tb ? ta < tb : a < b;
    });
    Vector<SystemStatSnapshot> sorted;
    sorted.reserve(samples.size());
    for (uint32_t i : order) sorted.push_back(samples[i]);
    samples = std::move(sorted);
}

}  // namespace trie_compressor

namespace histogram {

Vector<SystemStatSnapshot> select_samples(std::optional<int32_t> trace_start, std::optional<int32_t> trace_end,
                                          const Vector<SystemStatSnapshot>& samples, RingSource ring) {
    Vector<SystemStatSnapshot> rows;
    if (!trace_start) return rows;
    const int64_t start = *trace_start;
    const int64_t lo = sat32(start - 500);
    const int64_t hi = trace_end ? sat32(static_cast<int64_t>(*trace_end) + 500) : I32_MAX;

    if (!samples.empty()) {
        for (const auto& s : samples) {
            int32_t t = time_of(s);
            if (t >= lo && t <= hi) rows.push_back(s);
        }
    } else if (ring) {
        for (const auto& s : ring()) {
            int32_t t = time_of(s);
            if (t >= lo && t <= hi) rows.push_back(s);
        }
    }
    if (rows.empty()) return rows;

    trie_compressor::sort_samples_by_time(rows);
    // Of each run of equal times only the first stays.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return time_of(a) == time_of(b); }),
               rows.end());

    // Thin the trace window: dense at its start, sparser as it ages.
    const int64_t end = trace_end ? *trace_end : I32_MAX;
    Vector<SystemStatSnapshot> kept, after;
    kept.reserve(rows.size());
    int64_t next = start;
    std::optional<SystemStatSnapshot> last_window;
    for (const auto& s : rows) {
        const int64_t t = time_of(s);
        if (t < start) {
            kept.push_back(s);
        } else if (t > end) {
            after.push_back(s);
        } else {
            if (t == start || t == end || t >= next) {
                kept.push_back(s);
                int32_t elapsed = sat32(std::max<int64_t>(t - start, 0));
                int64_t step = trace_histogram::retention_interval_ms(elapsed);
                next = std::min(t + step, I32_MAX);
            }
            last_window = s;
        }
    }
    if (last_window && (kept.empty() || time_of(kept.back()) < time_of(*last_window))) kept.push_back(*last_window);
    kept.insert(kept.end(), after.begin(), after.end());
    return kept;
}

HistogramColumns build_columns(std::optional<int32_t> trace_start, std::optional<int32_t> trace_end,
                               const Vector<SystemStatSnapshot>& samples, RingSource ring) {
    HistogramColumns c;
    Vector<SystemStatSnapshot> rows = select_samples(trace_start, trace_end, samples, ring);
    if (rows.empty()) return c;
    const size_t n = rows.size();
    c.t.reserve(n);
    c.sm.reserve(n);
    c.pm.reserve(n);
    c.sc.reserve(n);
    c.pc.reserve(n);
    c.dr.reserve(n);
    c.dw.reserve(n);
    c.nr.reserve(n);
    c.nt.reserve(n);
    const int64_t start = *trace_start;
    for (const auto& s : rows) {
        c.t.push_back(sat32(static_cast<int64_t>(time_of(s)) - start));
        c.sm.push_back(s.system_memory_mb);
        c.pm.push_back(s.process_memory_mb);
        c.sc.push_back(s.system_cpu);
        c.pc.push_back(s.process_cpu);
        c.dr.push_back(s.disk_read_bytes);
        c.dw.push_back(s.disk_written_bytes);
        c.nr.push_back(s.net_received_bytes);
        c.nt.push_back(s.net_transmitted_bytes);
    }
    return c;
}

bool write_field(msgpack::Serializer& s, const HistogramColumns& c) noexcept {
    using namespace msgpack;
    const bool w_sm = !system::all_zero_u32(c.sm), w_pm = !system::all_zero_u32(c.pm);
    const bool w_sc = !system::all_zero_u32(c.sc), w_pc = !system::all_zero_u32(c.pc);
    const bool w_dr = !system::all_zero_u64(c.dr), w_dw = !system::all_zero_u64(c.dw);
    const bool w_nr = !system::all_zero_u64(c.nr), w_nt = !system::all_zero_u64(c.nt);
    const uint32_t fields = 1u + w_sm + w_pm + w_sc + w_pc + w_dr + w_dw + w_nr + w_nt;
    if (c.t.size() > 0xffffffffull) return s.fail();
    write_str(s, "h");
    write_map_len(s, fields);
    write_str(s, "t");
    write_array_len(s, static_cast<uint32_t>(c.t.size()));
    for (int32_t t : c.t) write_sint(s, t);
    if (w_sm) write_u32_list_field(s, "sm", c.sm);
    if (w_pm) write_u32_list_field(s, "pm", c.pm);
    if (w_sc) write_u32_list_field(s, "sc", c.sc);
    if (w_pc) write_u32_list_field(s, "pc", c.pc);
    if (w_dr) write_u64_list_field(s, "dr", c.dr);
    if (w_dw) write_u64_list_field(s, "dw", c.dw);
    if (w_nr) write_u64_list_field(s, "nr", c.nr);
    if (w_nt) write_u64_list_field(s, "nt", c.nt);
    return s.ok();
}

}  // namespace histogram
}  // namespace callvane
