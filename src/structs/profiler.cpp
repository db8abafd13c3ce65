#include "structs/profiler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "common/thread_cells.h"
#include "interning/string_pool.h"
#include "monitor/monitor.h"
#include "zend/memory_tracking.h"
#include "zend/trace_callbacks.h"
#include "zend/wall_time.h"

namespace callvane {

extern "C" {
__attribute__((visibility("hidden"))) uint32_t callvane_active_spans = 0;
__attribute__((visibility("hidden"))) uint32_t callvane_draining_spans = 0;
}

namespace {

void remove_entries(Vector<ThreadProfiler::SpanEntry>& list, const SharedStr& name) {
    SharedStrEq eq;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ThreadProfiler::SpanEntry& e) { return eq(e.name, name); }),
               list.end());
}

// Opens the call's frame in one span. Returns false when call detail ran
// into a reset (the frame and the container are gone).
inline bool start_in(ThreadProfiler& p, SpanContainer& c, const zend::CallRef& call, uint32_t id, uint64_t fiber) {
    SpanContainer::Stack& stack = c.stack_for(fiber);
    uint64_t parent_hash = 0;
    uint32_t parent_agg = SymbolAgg::NO_PARENT;
    if (!stack.empty()) {
        const Symbol& top = stack.back();
        parent_hash = top.path_hash;
        parent_agg = top.agg_index;
    }
    const bool detail = c.call_detail() || trace_callbacks::arg_capture_has_names();
    const WallInstant start = WallInstant::now(c.precise_clock());
    const uint64_t hash = child_path_hash(parent_hash, id);

    Symbol& frame = stack.emplace_back();
    frame.set_start(start);
    frame.path_hash = hash;
    frame.agg_key = hash;
    frame.func_id = id;
    frame.fn_flags = call.fn_flags;
    frame.execute_data = call.execute_data;
    if (c.track_cpu()) frame.cpu_start = read_thread_cpu_ns();
    if (detail) {
        const uint64_t epoch = p.reset_epoch();
        trace_callbacks::process_begin(frame, call, id);
        if (p.reset_epoch() != epoch) return false;
        frame.derive_agg_key();
    }
    frame.agg_index = c.aggregate_for(frame.agg_key, parent_agg, id, call.fn_flags, call.execute_data);
    return true;
}

// Times an ended frame on its own clocks and adds the call to its aggregate
// (a frame whose aggregate is gone changes nothing).
__attribute__((always_inline)) inline void add_ended_call(SpanContainer& c, Symbol& frame) {
    const uint64_t wall = frame.start().elapsed_ns();
    uint64_t cpu = 0;
    if (c.track_cpu()) {
        const uint64_t now = read_thread_cpu_ns();
        cpu = now > frame.cpu_start ? now - frame.cpu_start : 0;
    }
    Vector<SymbolAgg>& aggs = c.aggregates_mut();
    if (frame.agg_index < aggs.size()) {
        SymbolAgg& agg = aggs[frame.agg_index];
        if (agg.key == frame.agg_key) {
            agg.add_call(wall, cpu);
            if (!frame.meta.empty()) frame.drain_meta_into(agg.meta_mut());
        }
    }
}

// Closes the call's frame in one span: only the frame that belongs to this
// engine call frame is popped (a call that began after the span stopped
// taking frames has none). Returns false when call detail ran into a reset.
inline bool end_in(ThreadProfiler& p, SpanContainer& c, uint64_t fiber, const void* execute_data,
                   void* return_value) {
    SpanContainer::Stack* stack = c.find_stack(fiber);
    if (!stack || stack->empty() || stack->back().execute_data != execute_data) return true;
    if (!c.call_detail()) {
        // Nothing runs between the pop and the update: the frame is read
        // where it lies.
        add_ended_call(c, stack->back());
        stack->pop_back();
        if (fiber != 0 && stack->empty()) c.remove_fiber(fiber);
        return true;
    }
    // Call detail may run PHP code (and so reach the stacks): the frame is
    // taken off first.
    Symbol frame = std::move(stack->back());
    stack->pop_back();
    if (fiber != 0 && stack->empty()) c.remove_fiber(fiber);
    const uint64_t epoch = p.reset_epoch();
    trace_callbacks::process_end(frame, execute_data, return_value);
    if (p.reset_epoch() != epoch) return false;
    add_ended_call(c, frame);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life

ThreadProfiler::ThreadProfiler() : histogram_(profiler::new_trace_histogram()), histogram_pid_(profiler::process_id()) {
    open_spans_.reserve(4);
    draining_spans_.reserve(4);
}

ThreadProfiler::~ThreadProfiler() { stop_retention_worker(); }

ThreadProfiler& thread_profiler() {
    ThreadCells& cells = thread_cells();
    if (!cells.profiler) cells.profiler = make_box<ThreadProfiler>().release();
    return *cells.profiler;
}

RuntimeEvents& thread_runtime_events() { return thread_profiler().runtime_events(); }

void destroy_thread_profiler(ThreadCells& cells) noexcept {
    ThreadProfiler* p = cells.profiler;
    cells.profiler = nullptr;
    if (p) MiDelete<ThreadProfiler>{}(p);
}

void ThreadProfiler::write_gates() const noexcept {
    callvane_active_spans = static_cast<uint32_t>(open_span_names_.size());
    callvane_draining_spans = static_cast<uint32_t>(draining_span_names_.size());
}

// ---------------------------------------------------------------------------
// Spans

SpanContainer* ThreadProfiler::container(const SharedStr& name) noexcept {
    auto it = containers_.find(name);
    return it == containers_.end() ? nullptr : it->second.get();
}

const SpanContainer* ThreadProfiler::container(const SharedStr& name) const noexcept {
    auto it = containers_.find(name);
    return it == containers_.end() ? nullptr : it->second.get();
}

SpanContainer* ThreadProfiler::container(std::string_view name) noexcept {
    return container(make_shared_str(name));
}

bool ThreadProfiler::is_open(std::string_view name) const { return open_span_names_.count(make_shared_str(name)) != 0; }

bool ThreadProfiler::is_draining(std::string_view name) const {
    return draining_span_names_.count(make_shared_str(name)) != 0;
}

bool ThreadProfiler::span_tracks_memory(const SharedStr& name) const {
    const SpanContainer* c = container(name);
    return c && (c->flags() & CallvaneFeatureFlags::MEMORY) != 0;
}

void ThreadProfiler::update_combined_feature_flags() {
    single_span_ = open_spans_.size() == 1 ? open_spans_.front().container : nullptr;
    uint64_t combined = 0;
    for (const SharedStr& name : open_span_names_) {
        if (const SpanContainer* c = container(name)) combined |= c->flags();
    }
    combined_flags_ = combined;
    thread_cells().active_feature_flags = combined;
}

uint64_t ThreadProfiler::stored_flags_union() const {
    uint64_t flags = 0;
    for (const auto& [name, c] : containers_) flags |= c->flags();
    return flags;
}

void ThreadProfiler::enable_span(std::string_view text, uint64_t flags) {
    SharedStr name = string_pool::intern(text);
    ensure_histogram_owned();

    if (trace_end_) {
        reset_trace_histogram();
        trace_start_.reset();
    }
    if (!trace_start_) {
        trace_start_ = monitor::elapsed_trace_ms();
        start_trace_histogram(*trace_start_);
    }
    trace_end_.reset();

    if (open_span_names_.count(name)) return;

    bool was_draining = false;
    if (draining_span_names_.erase(name)) {
        was_draining = true;
        remove_entries(draining_spans_, name);
    }

    auto it = containers_.find(name);
    if (it == containers_.end()) it = containers_.emplace(name, SpanContainer::new_with_flag(flags)).first;
    SpanContainer* c = it->second.get();
    const bool tracks_memory = (c->flags() & CallvaneFeatureFlags::MEMORY) != 0;

    open_spans_.reserve(open_spans_.size() + 1);
    open_span_names_.insert(name);
    open_spans_.push_back(SpanEntry{name, c});

    if (!was_draining && tracks_memory) acquire_memory_tracking();
    refresh_memory_spans();
    memory_tracking::refresh_attribution(*this);
    update_combined_feature_flags();
    write_gates();
}

void ThreadProfiler::disable_span(std::string_view text) {
    SharedStr name = string_pool::intern(text);
    drain_pending_allocations();

    const bool was_open = open_span_names_.erase(name) != 0;
    if (was_open) remove_entries(open_spans_, name);
    const bool tracks_memory = span_tracks_memory(name);

    SpanContainer* c = container(name);
    if (c && c->has_open_frames()) {
        // Its open calls still end in it: the span drains, keeping its memory tracking.
        if (draining_span_names_.insert(name).second) draining_spans_.push_back(SpanEntry{name, c});
    } else {
        const bool was_draining = draining_span_names_.erase(name) != 0;
        if (was_draining) remove_entries(draining_spans_, name);
        if ((was_open || was_draining) && tracks_memory) release_memory_tracking();
    }

    refresh_memory_spans();
    memory_tracking::refresh_attribution(*this);
    update_combined_feature_flags();
    write_gates();

    if (was_open && open_spans_.empty()) {
        ensure_histogram_owned();
        trace_end_ = monitor::elapsed_trace_ms();
        stop_retention_worker();
        capture_boundary_sample(true, *trace_end_);
    }
}

void ThreadProfiler::reset() {
    ++reset_epoch_;
    stop_retention_worker();
    histogram_ = profiler::new_trace_histogram();
    histogram_pid_ = profiler::process_id();
    open_span_names_.clear();
    open_spans_.clear();
    draining_span_names_.clear();
    draining_spans_.clear();
    single_span_ = nullptr;
    containers_.clear();
    trace_start_.reset();
    trace_end_.reset();
    combined_flags_ = 0;
    memory_span_count_ = 0;
    memory_span_names_.clear();
    runtime_events_ = RuntimeEvents();
    memory_tracking::clear_attribution();
    write_gates();
}

// ---------------------------------------------------------------------------
// Traces

void ThreadProfiler::ensure_histogram_owned() const {
    const pid_t pid = profiler::process_id();
    if (pid == histogram_pid_) return;
    // Forked: the retention thread stayed in the parent. Dropping the
    // inherited worker touches nothing of it in this process.
    histogram_pid_ = pid;
    retention_worker_.reset();
    if (histogram_ && histogram_->mutex.try_lock()) {
        histogram_->mutex.unlock();
    } else {
        // Locked by a thread that does not exist here: keep it alive forever
        // (it is never destroyed locked) and carry on with a new one.
        void* keep = mi_malloc(sizeof(profiler::TraceHistogram));
        if (keep) new (keep) profiler::TraceHistogram(std::move(histogram_));
        histogram_ = profiler::new_trace_histogram();
    }
    if (trace_start_ && !trace_end_) {
        retention_worker_ = profiler::TraceHistogramRetentionWorker::start(histogram_, *trace_start_);
    }
}

void ThreadProfiler::start_trace_histogram(int32_t start) {
    stop_retention_worker();
    profiler::seed_from_ring(histogram_);
    profiler::push_boundary_sample(histogram_, start);
    // Without a thread the trace still runs; it only gets no samples between
    // its boundaries.
    retention_worker_ = profiler::TraceHistogramRetentionWorker::start(histogram_, start);
}

void ThreadProfiler::reset_trace_histogram() {
    stop_retention_worker();
    histogram_ = profiler::new_trace_histogram();
    histogram_pid_ = profiler::process_id();
}

void ThreadProfiler::stop_retention_worker() noexcept {
    Box<profiler::TraceHistogramRetentionWorker> worker = std::move(retention_worker_);
    if (worker) worker->stop();
}

void ThreadProfiler::capture_boundary_sample(bool flag, int32_t time) {
    ensure_histogram_owned();
    if (flag && trace_start_ && time >= *trace_start_) profiler::push_boundary_sample(histogram_, time);
}

Vector<SystemStatSnapshot> ThreadProfiler::trace_histogram() const {
    ensure_histogram_owned();
    return profiler::copy_samples(histogram_);
}

// ---------------------------------------------------------------------------
// Memory tracking

void ThreadProfiler::acquire_memory_tracking() {
    if (memory_span_count_ == 0) {
        if (memory_tracking::MEMORY_TRACKING_USERS.fetch_add(1) == 0) memory_tracking::install_handlers();
    }
    ++memory_span_count_;
}

void ThreadProfiler::release_memory_tracking() {
    if (memory_span_count_ == 0) return;
    if (--memory_span_count_ > 0) return;
    auto& users = memory_tracking::MEMORY_TRACKING_USERS;
    uint64_t v = users.load();
    while (v != 0 && !users.compare_exchange_weak(v, v - 1)) {
    }
    if (v == 1) memory_tracking::remove_handlers();
}

void ThreadProfiler::refresh_memory_spans() {
    memory_span_names_.clear();
    if (memory_span_count_ == 0) {
        memory_tracking::clear_attribution();
        return;
    }
    for (const SpanEntry& e : open_spans_) {
        if (span_tracks_memory(e.name)) memory_span_names_.push_back(e.name);
    }
    for (const SpanEntry& e : draining_spans_) {
        if (span_tracks_memory(e.name)) memory_span_names_.push_back(e.name);
    }
    memory_tracking::set_memory_spans(*this);
}

void ThreadProfiler::drain_pending_allocations() { memory_tracking::drain_pending_allocations(*this); }

// ---------------------------------------------------------------------------
// Per call

void ThreadProfiler::record_symbol_start(const zend::CallRef& call) {
    const uint64_t fiber = thread_cells().current_fiber_id;
    const uint32_t id = func_ids_.lookup(call);
    if (single_span_) {
        if (!start_in(*this, *single_span_, call, id, fiber)) return;
    } else {
        // By position: call detail may run PHP code that opens or closes spans.
        for (size_t i = 0; i < open_spans_.size(); ++i) {
            if (!start_in(*this, *open_spans_[i].container, call, id, fiber)) return;
        }
    }
    if (!memory_span_names_.empty()) memory_tracking::refresh_attribution(*this);
}

void ThreadProfiler::finish_draining(size_t position) {
    SpanEntry entry = std::move(draining_spans_[position]);
    if (position + 1 != draining_spans_.size()) draining_spans_[position] = std::move(draining_spans_.back());
    draining_spans_.pop_back();
    const bool tracks_memory = span_tracks_memory(entry.name);
    draining_span_names_.erase(entry.name);
    if (tracks_memory) release_memory_tracking();
}

void ThreadProfiler::record_symbol_end(const void* execute_data, void* return_value) {
    const uint64_t fiber = thread_cells().current_fiber_id;
    if (draining_spans_.empty() && single_span_) {
        if (!end_in(*this, *single_span_, fiber, execute_data, return_value)) return;
    } else {
        for (size_t i = 0; i < open_spans_.size(); ++i) {
            if (!end_in(*this, *open_spans_[i].container, fiber, execute_data, return_value)) return;
        }
        if (!draining_spans_.empty()) {
            uint32_t inline_finished[8];
            Vector<uint32_t> more_finished;
            size_t finished = 0;
            for (size_t i = 0; i < draining_spans_.size(); ++i) {
                SpanContainer& c = *draining_spans_[i].container;
                if (!end_in(*this, c, fiber, execute_data, return_value)) return;
                // (call detail may have run PHP code that reopened a span and so
                // changed the list: only the entry still in place is noted)
                if (i >= draining_spans_.size() || draining_spans_[i].container != &c) continue;
                if (c.has_open_frames()) continue;
                if (finished < 8) {
                    inline_finished[finished] = static_cast<uint32_t>(i);
                } else {
                    more_finished.push_back(static_cast<uint32_t>(i));
                }
                ++finished;
            }
            for (size_t k = finished; k-- > 0;) {
                const uint32_t pos = k < 8 ? inline_finished[k] : more_finished[k - 8];
                if (pos < draining_spans_.size()) finish_draining(pos);
            }
            if (finished > 0) {
                refresh_memory_spans();
                write_gates();
            }
        }
    }
    // Allocations from now on go to the frames that are now innermost. With
    // no memory span the attribution is already empty (see refresh_memory_spans).
    if (!memory_span_names_.empty()) memory_tracking::refresh_attribution(*this);
}

void ThreadProfiler::count_magic_method(const zend::CallRef& call) {
    if (!call.func) return;
    std::optional<MagicMethodKind> kind;
    if (!magic_methods_.lookup(call.func, call.name, kind)) {
        if (call.name) {
            std::optional<String> own = zend::function_own_name(call.func);
            if (own) kind = MagicMethodKind::from_name(*own);
        }
        magic_methods_.insert(call.func, call.name, kind);
    }
    if (kind) runtime_events_.record_magic_method(*kind);
}

namespace profiler {

void symbol_begin(const zend::CallRef& call) {
    ThreadCells& cells = thread_cells();
    if (cells.in_profiler_hook) {
        monitor::RECURSION_GUARD_FIRES.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The guard is given back by hand on every way out, not by a destructor:
    // call detail may call PHP functions, and a fatal error there leaves by
    // longjmp, which runs no destructor (reset then clears the guard). The
    // entry point's catch-all gives it back after a C++ exception.
    cells.in_profiler_hook = true;
    ThreadProfiler& p = cells.profiler ? *cells.profiler : thread_profiler();
    if (!p.open_spans().empty()) {
        const uint64_t epoch = p.reset_epoch();
        p.record_symbol_start(call);
        if ((p.combined_flags() & CallvaneFeatureFlags::MAGIC_METHODS) && p.reset_epoch() == epoch) {
            p.count_magic_method(call);
        }
    }
    cells.in_profiler_hook = false;
}

void symbol_end(const void* execute_data, void* return_value) {
    ThreadCells& cells = thread_cells();
    if (cells.in_profiler_hook) return;
    cells.in_profiler_hook = true;  // given back by hand, as in symbol_begin
    ThreadProfiler& p = cells.profiler ? *cells.profiler : thread_profiler();
    if (!p.open_spans().empty() || !p.draining_spans().empty()) {
        if (p.combined_flags() & CallvaneFeatureFlags::MEMORY) p.drain_pending_allocations();
        p.record_symbol_end(execute_data, return_value);
    }
    cells.in_profiler_hook = false;
}

}  // namespace profiler

}  // namespace callvane
