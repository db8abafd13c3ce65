#include "payload_build.h"

#include "interning/func_name_pool.h"
#include "methods/callvane_set_attribute.h"
#include "monitor/monitor.h"
#include "serialization/compression.h"
#include "serialization/payload.h"
#include "serialization/trie_compressor.h"
#include "structs/profiler.h"
#include "zend/opcache.h"
#include "zend/utils.h"

namespace callvane::payload_build {

namespace {

// The aggregates of one span as the prefix tree takes them: in linked form
// (each with its own function name and the position of its caller's
// aggregate), so that a path costs the same whatever its depth. The names are
// views into the thread's name pool, which outlives the payload.
//
// Only the aggregates the tree can show are handed over: those at or above
// the threshold and the callers they hang from. The others would only be
// counted as left out, so they are counted here instead of being copied (a
// trace with tens of thousands of short paths would otherwise build a large
// list of them for every payload).
Vector<AggregateInput> aggregate_inputs(const SpanContainer& container, const FuncNamePool& pool,
                                        TrieCompressor& compressor) {
    Vector<AggregateInput> out;
    const auto& aggs = container.aggregates();
    const size_t n = aggs.size();
    // place[i]: the position of aggregate i in `out`, NEEDED until it has
    // one, or LEFT_OUT. A caller always sits at a lower position than its
    // callees, so one pass in order finds every caller's place first.
    constexpr uint32_t LEFT_OUT = 0xffffffffu;
    constexpr uint32_t NEEDED = 0xfffffffeu;
    Vector<uint32_t> place(n, LEFT_OUT);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (compressor.below_threshold(aggs[i].wall_total_ns)) continue;
        for (size_t j = i; place[j] == LEFT_OUT;) {
            place[j] = NEEDED;
            ++kept;
            const uint32_t up = aggs[j].parent;
            if (up == SymbolAgg::NO_PARENT || up >= j) break;
            j = up;
        }
    }
    compressor.count_skipped_paths(n - kept);
    out.reserve(kept);
    for (size_t i = 0; i < n; ++i) {
        if (place[i] == LEFT_OUT) continue;
        const SymbolAgg& agg = aggs[i];
        place[i] = static_cast<uint32_t>(out.size());
        AggregateInput in;
        in.linked = true;
        // (A caller is never left out while a callee stays.)
        in.parent = agg.parent < i ? place[agg.parent] : AggregateInput::NO_PARENT;
        in.own = pool.name_view(agg.func_id).value_or(std::string_view());
        if (agg.file) in.file = std::string_view(*agg.file);
        in.line = agg.line;
        if (agg.meta) {
            in.meta.reserve(agg.meta->size());
            for (const auto& [k, v] : *agg.meta) in.meta.emplace_back(k, v.view());
        }
        in.count = agg.count;
        in.wall_total_ns = agg.wall_total_ns;
        in.wall_min_ns = agg.wall_min_ns;
        in.wall_max_ns = agg.wall_max_ns;
        in.cpu_total_ns = agg.cpu_total_ns;
        in.cpu_min_ns = agg.cpu_min_ns;
        in.cpu_max_ns = agg.cpu_max_ns;
        in.freed_bytes = agg.freed_bytes;
        in.allocated_bytes = agg.allocated_bytes;
        in.current_bytes = agg.current_bytes;
        in.peak_bytes = agg.peak_bytes;
        in.allocation_count = agg.allocation_count;
        in.agg_key = agg.key;
        in.fn_flags = agg.fn_flags;
        out.push_back(std::move(in));
    }
    return out;
}

}  // namespace

namespace {
// The OPcache figures, read through PHP functions, which may end the request
// by longjmp: they are read into this cell before any object with a
// destructor is made, and moved into the payload's input afterwards.
thread_local std::optional<OpcacheStats> OPCACHE_STATS;
}  // namespace

Vector<uint8_t> build_compressed_payload() {
    ThreadProfiler& profiler = thread_profiler();
    profiler.drain_pending_allocations();

    // Payload flags: every span opened since the last reset.
    uint64_t flags = 0;
    profiler.for_each_container([&](const SharedStr&, const SpanContainer& container) { flags |= container.flags(); });
    OPCACHE_STATS.reset();
    if (flags & PAYLOAD_FLAG_OPCACHE) opcache::fetch_stats(OPCACHE_STATS);

    const FuncNamePool& pool = func_name_pool();
    TrieCompressor compressor;
    profiler.for_each_container([&](const SharedStr& name, const SpanContainer& container) {
        Vector<AggregateInput> inputs = aggregate_inputs(container, pool, compressor);
        compressor.add_to_trie(name ? std::string_view(*name) : std::string_view(), inputs);
    });
    compressor.optimize_glossary_by_frequency();

    PayloadInput input;
    input.flags = flags;
    input.opcache = std::move(OPCACHE_STATS);
    OPCACHE_STATS.reset();
    input.trace_start = profiler.trace_start();
    if (profiler.trace_end()) {
        input.trace_end = profiler.trace_end();
    } else if (input.trace_start) {
        input.trace_end = monitor::elapsed_trace_ms();
    }
    if (input.trace_start && input.trace_end && *input.trace_end >= *input.trace_start) {
        profiler.capture_boundary_sample(true, *input.trace_end);
    }
    input.samples = profiler.trace_histogram();
    input.ring_fallback = &monitor::copy_ring;
    input.system_stats = monitor::system_stats();
    if (flags & PAYLOAD_FLAG_PROCESS_LIST) input.processes = monitor::copy_process_snapshots();
    for (const auto& [k, v] : methods::attributes()) input.attributes.emplace_back(k, v);

    input.debug.stats_iters = monitor::STATS_ITERS.load(std::memory_order_relaxed);
    input.debug.process_iters = monitor::PROCESS_ITERS.load(std::memory_order_relaxed);
    input.debug.worker_starts = monitor::WORKER_STARTS.load(std::memory_order_relaxed);
    input.debug.buffer_size = monitor::ring_size();
    input.debug.uptime_ms = static_cast<uint32_t>(monitor::elapsed_trace_ms());
    input.debug.recursion_guard_fires = monitor::RECURSION_GUARD_FIRES.load(std::memory_order_relaxed);
    // A copy: whatever runs while the payload is built (PHP functions it
    // calls may raise errors) cannot change the section behind its header.
    if (!profiler.runtime_events().is_empty()) input.runtime_events = profiler.runtime_events();

    return compress_to_bytes_with_histogram(compressor, input);
}

namespace {
// The compressed bytes while the engine string is made from them. Making it
// may hit PHP's memory limit, which leaves by longjmp and runs no destructor:
// no C++ object is live on the stack then, and the bytes wait here until the
// next payload or thread exit.
thread_local Vector<uint8_t> PAYLOAD_BYTES;
}  // namespace

void* get_data_cell() {
    PAYLOAD_BYTES = build_compressed_payload();
    void* cell = zend::new_string_cell(reinterpret_cast<const char*>(PAYLOAD_BYTES.data()), PAYLOAD_BYTES.size());
    Vector<uint8_t>().swap(PAYLOAD_BYTES);
    return cell;
}

}  // namespace callvane::payload_build
