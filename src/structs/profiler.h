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
// open and of draining spans of the (request) thread, written by
// ThreadProfiler::write_gates after every change of the span lists.
// Threading: plain process globals (php-src's "true globals"), read by the
// handlers without a lock or atomic. They mirror one thread's span counts,
// which is exact in this NTS build: one engine thread runs every request.
// With several profiling threads (a ZTS engine) the last thread to write
// would win: another thread's handlers would skip its calls while its own
// spans are open, or enter the library while it has none.
extern "C" uint32_t callvane_active_spans;
extern "C" uint32_t callvane_draining_spans;

struct ThreadCells;

struct SpanEntry {
    SharedStr name;
    SpanContainer* container = nullptr;  // owned by the profiler's containers map; null: a hole
};

// Spans in the order they joined the list, each listed at most once, with
// removal in constant time wherever the span stands: a removed span leaves a
// hole that walks skip, and the holes are squeezed out (keeping the order)
// once they outnumber the spans, so the list never holds more than twice its
// spans plus one. Each container remembers its place (`slot`).
class SpanList {
public:
    using Slot = uint32_t SpanContainer::*;
    explicit SpanList(Slot slot) noexcept : slot_(slot) {}

    size_t size() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }
    // Places to walk (spans and holes), in list order.
    size_t places() const noexcept { return entries_.size(); }
    const SpanEntry& at(size_t place) const noexcept { return entries_[place]; }
    bool contains(const SpanContainer* c) const noexcept {
        const uint32_t i = c->*slot_;
        return i < entries_.size() && entries_[i].container == c;
    }

    // Room for one more span (the list grows geometrically).
    void make_room();
    // Appends a span that is not in the list; make_room() first.
    void push_back(SharedStr name, SpanContainer* c) noexcept;
    // Removes the span when it is listed; holes are not squeezed out here
    // (places stay valid for a walk in progress), see squeeze().
    bool remove(SpanContainer* c) noexcept;
    // Squeezes the holes out when they outnumber the spans.
    void squeeze() noexcept;
    // The only span when exactly one is listed, else null.
    SpanContainer* only() const noexcept;
    void clear() noexcept;
    // f(const SpanEntry&) for every span, in list order.
    template <class F>
    void for_each(F&& f) const {
        for (const SpanEntry& e : entries_) {
            if (e.container) f(e);
        }
    }

private:
    Vector<SpanEntry> entries_;
    size_t live_ = 0;
    Slot slot_;
};

class ThreadProfiler {
public:
    using ContainerMap = HashMap<SharedStr, Box<SpanContainer>, SharedStrHash, SharedStrEq>;
    using NameSet = HashSet<SharedStr, SharedStrHash, SharedStrEq>;
    using SpanEntry = callvane::SpanEntry;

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
    // The open and draining spans with MEMORY, in no particular order.
    const Vector<SharedStr>& memory_span_names() const noexcept { return memory_span_names_; }
    // Their containers, place by place.
    const Vector<SpanContainer*>& memory_span_containers() const noexcept { return memory_span_containers_; }
    // Changes whenever memory_span_names() may have changed (also when its
    // size stays the same).
    uint64_t memory_spans_version() const noexcept { return memory_spans_version_; }

    // --- per call ----------------------------------------------------------
    // Call begin and end in the open (and draining) spans, for the entry
    // points, which have the thread's cells at hand already (inlined there;
    // see profiler::symbol_begin).
    inline void begin_call(const zend::CallRef& call, const ThreadCells& cells);
    inline void end_call(const void* execute_data, void* return_value, const ThreadCells& cells);
    // Step of call begin with MAGIC_METHODS: count the call's magic method.
    void count_magic_method(const zend::CallRef& call);
    // count_magic_method right after begin_call of the same call: the kind
    // kept beside the function's id in most cases.
    inline void count_call_magic(const zend::CallRef& call);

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
    const SpanList& open_spans() const noexcept { return open_spans_; }
    const SpanList& draining_spans() const noexcept { return draining_spans_; }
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

    // List places and flag bits visited by span bookkeeping (enable, disable,
    // the end of draining) since the thread started: a measure of its cost.
    uint64_t span_bookkeeping_steps() const noexcept { return bookkeeping_steps_; }

private:
    // The rare ways of a call begin and end, out of line: every open span
    // (more than one, or none left single) and the draining spans.
    bool begin_in_open_spans(const zend::CallRef& call, uint32_t id, uint64_t fiber, const ThreadCells& cells);
    bool end_in_all_spans(const void* execute_data, void* return_value, uint64_t fiber);
    void write_gates() const noexcept;
    void ensure_histogram_owned() const;
    void finish_draining(SpanContainer& c);
    void count_open_flags(uint64_t flags, bool opened) noexcept;
    void make_memory_span_room();
    void add_memory_span(const SharedStr& name, SpanContainer* c) noexcept;
    void remove_memory_span(SpanContainer& c) noexcept;
    // The call begin and end loops walk the span lists by place, and call
    // detail may run PHP code that opens and closes spans meanwhile: the
    // lists are not compacted while a walk runs (they are after it).
    void begin_span_walk() noexcept { ++span_walks_; }
    void end_span_walk() noexcept;
    void squeeze_span_lists() noexcept;

    // Hot fields first.
    SpanContainer* single_span_ = nullptr;
    uint64_t combined_flags_ = 0;
    SpanList open_spans_{&SpanContainer::open_slot};
    SpanList draining_spans_{&SpanContainer::draining_slot};
    Vector<SharedStr> memory_span_names_;
    Vector<SpanContainer*> memory_span_containers_;  // the containers of memory_span_names_
    // Places of memory_span_names_ that changed since memory tracking was
    // last told (places past its old size are new anyway), or all of them.
    Vector<uint32_t> memory_touched_;
    bool memory_all_touched_ = false;
    uint64_t memory_spans_version_ = 0;
    uint64_t bookkeeping_steps_ = 0;
    // Per feature bit, the open spans whose flags have it.
    uint32_t open_flag_counts_[CallvaneFeatureFlags::BIT_COUNT] = {};
    uint64_t memory_span_count_ = 0;
    uint64_t reset_epoch_ = 0;
    uint32_t span_walks_ = 0;        // walks running (not nested in practice)
    bool squeeze_deferred_ = false;  // a compaction waits for the walk's end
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
    mutable trace_histogram::TraceHistogram histogram_;
    mutable pid_t histogram_pid_ = 0;
    mutable Box<trace_histogram::TraceHistogramRetentionWorker> retention_worker_;
};

// The calling thread's profiler, made on first use.
ThreadProfiler& thread_profiler();

// Destroys the thread's profiler (stopping its retention worker); run at thread exit.
void destroy_thread_profiler(ThreadCells& cells) noexcept;

namespace profiler {
// The whole of callvane_symbol_begin: re-entrancy guard, frames of every open
// span, magic-method counting. Nothing is thrown out of it. The call's facts
// come one by one (in registers, not through memory: this runs for every call).
void symbol_begin_fields(const void* execute_data, const void* func, uint32_t fn_flags, const void* name,
                         const void* scope) noexcept;
inline void symbol_begin(const zend::CallRef& call) noexcept {
    symbol_begin_fields(call.execute_data, call.func, call.fn_flags, call.name, call.scope);
}
// The whole of callvane_symbol_end.
void symbol_end(const void* execute_data, void* return_value) noexcept;
}  // namespace profiler

}  // namespace callvane
