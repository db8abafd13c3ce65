// ThreadProfiler: the per-thread profiler. It knows the open and draining
// spans, the container of every span name opened since the last reset, the
// running or last trace with its histogram and retention worker, the combined
// flags of the open spans, and it runs the per-call work of call begin and end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"
#include "common/shared_str.h"
#include "flags.h"
#include "interning/func_name_pool.h"
#include "monitor/trace_histogram.h"
#include "structs/container.h"
#include "structs/runtime_events.h"
#include "structs/system.h"
#include "zend/engine.h"
#include "zend/magic_method_cache.h"

namespace callvane {

// Process gates read by the module glue's observer handlers: the number of
// open and of draining spans of the (request) thread.
extern "C" uint32_t callvane_active_spans;
extern "C" uint32_t callvane_draining_spans;

struct ThreadCells;

class ThreadProfiler {
public:
    using ContainerMap = HashMap<SharedStr, Box<SpanContainer>, SharedStrHash, SharedStrEq>;
    using NameSet = HashSet<SharedStr, SharedStrHash, SharedStrEq>;
    struct SpanEntry {
        SharedStr name;
        SpanContainer* container = nullptr;  // owned by the containers map
    };

    ThreadProfiler();
    ~ThreadProfiler();
    ThreadProfiler(const ThreadProfiler&) = delete;
    ThreadProfiler& operator=(const ThreadProfiler&) = delete;

    // --- spans -------------------------------------------------------------
    // `name` is valid UTF-8 already; `flags` is the raw argument of callvane_enable.
    void enable_span(std::string_view name, uint64_t flags);
    void disable_span(std::string_view name);
    bool span_tracks_memory(const SharedStr& name) const;
    void update_combined_feature_flags();
    // Empties the profiler (retention worker stopped, new histogram, spans,
    // containers, trace times, flags, runtime events; gates 0).
    void reset();

    // OR of the stored flags of every container (open, draining, closed).
    uint64_t stored_flags_union() const;
    uint64_t combined_flags() const noexcept { return combined_flags_; }

    // --- traces ------------------------------------------------------------
    bool has_trace_start() const noexcept { return trace_start_.has_value(); }
    std::optional<int32_t> trace_start() const noexcept { return trace_start_; }
    std::optional<int32_t> trace_end() const noexcept { return trace_end_; }
    // A boundary sample at `time` when the flag is set, a trace start is
    // recorded and `time` is not before it.
    void capture_boundary_sample(bool flag, int32_t time);
    // A copy of the trace histogram's samples in order.
    Vector<SystemStatSnapshot> trace_histogram() const;
    void start_trace_histogram(int32_t start);
    void reset_trace_histogram();
    void stop_retention_worker() noexcept;
    bool has_retention_worker() const noexcept { return static_cast<bool>(retention_worker_); }

    // --- memory tracking -----------------------------------------------------
    void acquire_memory_tracking();
    void release_memory_tracking();
    void refresh_memory_spans();
    void drain_pending_allocations();
    uint64_t memory_span_count() const noexcept { return memory_span_count_; }
    const Vector<SharedStr>& memory_span_names() const noexcept { return memory_span_names_; }

    // --- per call ----------------------------------------------------------
    void record_symbol_start(const zend::CallRef& call);
    void record_symbol_end(const void* execute_data, void* return_value);
    // Step of call begin with MAGIC_METHODS: count the call's magic method.
    void count_magic_method(const zend::CallRef& call);

    // --- read access ---------------------------------------------------------
    const ContainerMap& containers() const noexcept { return containers_; }
    // f(const SharedStr& span_name, const SpanContainer&) for every container.
    template <class F>
    void for_each_container(F&& f) const {
        for (const auto& [name, c] : containers_) f(name, *c);
    }
    SpanContainer* container(const SharedStr& name) noexcept;
    const SpanContainer* container(const SharedStr& name) const noexcept;
    SpanContainer* container(std::string_view name) noexcept;
    const Vector<SpanEntry>& open_spans() const noexcept { return open_spans_; }
    const Vector<SpanEntry>& draining_spans() const noexcept { return draining_spans_; }
    size_t open_span_count() const noexcept { return open_span_names_.size(); }
    size_t draining_span_count() const noexcept { return draining_span_names_.size(); }
    bool is_open(std::string_view name) const;
    bool is_draining(std::string_view name) const;
    SpanContainer* single_span() const noexcept { return single_span_; }

    RuntimeEvents& runtime_events() noexcept { return runtime_events_; }
    const RuntimeEvents& runtime_events() const noexcept { return runtime_events_; }
    FuncIdCache& func_id_cache() noexcept { return func_ids_; }
    MagicMethodCache& magic_method_cache() noexcept { return magic_methods_; }

    // Changes at every reset; work that called out (call detail) compares it
    // to see whether the frames it holds still exist.
    uint64_t reset_epoch() const noexcept { return reset_epoch_; }

private:
    void write_gates() const noexcept;
    void ensure_histogram_owned() const;
    void finish_draining(size_t position);

    // Hot fields first.
    SpanContainer* single_span_ = nullptr;
    uint64_t combined_flags_ = 0;
    Vector<SpanEntry> open_spans_;
    Vector<SpanEntry> draining_spans_;
    Vector<SharedStr> memory_span_names_;
    uint64_t memory_span_count_ = 0;
    uint64_t reset_epoch_ = 0;
    FuncIdCache func_ids_;
    MagicMethodCache magic_methods_;
    RuntimeEvents runtime_events_;

    NameSet open_span_names_;
    NameSet draining_span_names_;
    ContainerMap containers_;
    std::optional<int32_t> trace_start_;
    std::optional<int32_t> trace_end_;
    // The histogram and worker belong to the process that made them; a forked
    // child replaces what it inherited on first touch (ensure_histogram_owned).
    mutable profiler::TraceHistogram histogram_;
    mutable pid_t histogram_pid_ = 0;
    mutable Box<profiler::TraceHistogramRetentionWorker> retention_worker_;
};

// The calling thread's profiler, made on first use.
ThreadProfiler& thread_profiler();

// Destroys the thread's profiler (stopping its retention worker); run at thread exit.
void destroy_thread_profiler(ThreadCells& cells) noexcept;

namespace profiler {
// The whole of callvane_symbol_begin: re-entrancy guard, frames of every open
// span, magic-method counting.
void symbol_begin(const zend::CallRef& call);
// The whole of callvane_symbol_end.
void symbol_end(const void* execute_data, void* return_value);
}  // namespace profiler

}  // namespace callvane
