#include "structs/profiler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "common/debug_assert.h"
#include "common/thread_cells.h"
#include "interning/string_pool.h"
#include "monitor/monitor.h"
#include "zend/memory_tracking.h"
#include "zend/trace_callbacks.h"
#include "zend/wall_time.h"

namespace callvane {

// The gates: process-wide, one engine thread assumed (see profiler.h).
extern "C" {
__attribute__((visibility("hidden"))) uint32_t callvane_active_spans = 0;
__attribute__((visibility("hidden"))) uint32_t callvane_draining_spans = 0;
}

namespace {

// Opens the call's frame in one span. Returns false when call detail ran
// into a reset (the frame and the container are gone).
__attribute__((always_inline)) inline bool start_in(ThreadProfiler& p, SpanContainer& c, const zend::CallRef& call,
                                                   uint32_t id, uint64_t fiber, const ThreadCells& cells) {
    SpanContainer::Stack& stack = c.stack_for(fiber);
    uint64_t parent_hash = 0;
    uint32_t parent_agg = SymbolAgg::NO_PARENT;
    if (!stack.empty()) {
        const Symbol& top = stack.back();
        parent_hash = top.path_hash;
        parent_agg = top.agg_index;
    }
    const bool detail = c.call_detail() || cells.arg_capture_active;  // (argument capture has names)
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
    if (detail && !trace_callbacks::begin_has_nothing(id)) {
        const uint64_t epoch = p.reset_epoch();
        trace_callbacks::process_begin(frame, call, id);
        if (p.reset_epoch() != epoch) return false;
        frame.derive_agg_key();
    }
    frame.agg_index = c.aggregate_for(frame.agg_key, parent_agg, id, call.fn_flags, call.execute_data);
    // An open frame names its aggregate (its callees' parent link).
    CALLVANE_ASSERT(frame.agg_index < c.aggregates().size() && c.aggregates()[frame.agg_index].key == frame.agg_key);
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
    StableVector<SymbolAgg>& aggs = c.aggregates_mut();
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
__attribute__((always_inline)) inline bool end_in(ThreadProfiler& p, SpanContainer& c, uint64_t fiber,
                                                 const void* execute_data, void* return_value) {
    SpanContainer::Stack* stack = c.find_stack(fiber);
    if (!stack || stack->empty() || stack->back().execute_data != execute_data) return true;
    if (!c.call_detail() || trace_callbacks::end_has_nothing(stack->back().func_id)) {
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
// Span lists

void SpanList::make_room() {
    if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(8, entries_.capacity() * 2));
}

void SpanList::push_back(SharedStr name, SpanContainer* c) noexcept {
    CALLVANE_ASSERT(!contains(c));
    CALLVANE_ASSERT(entries_.size() < entries_.capacity());  // (make_room: no allocation here)
    entries_.push_back(SpanEntry{std::move(name), c});
    c->*slot_ = static_cast<uint32_t>(entries_.size() - 1);
    ++live_;
}

bool SpanList::remove(SpanContainer* c) noexcept {
    if (!contains(c)) return false;
    const uint32_t i = c->*slot_;
    CALLVANE_ASSERT(live_ > 0);
    entries_[i] = SpanEntry{};
    c->*slot_ = SpanContainer::NO_SLOT;
    --live_;
    return true;
}

void SpanList::squeeze() noexcept {
    while (!entries_.empty() && !entries_.back().container) entries_.pop_back();
    if (entries_.size() - live_ <= live_) return;
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].container) continue;
        CALLVANE_ASSERT(entries_[i].container->*slot_ == i);  // each container knows its place
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        entries_[kept].container->*slot_ = static_cast<uint32_t>(kept);
        ++kept;
    }
    CALLVANE_ASSERT(kept == live_);
    entries_.resize(kept);
}

SpanContainer* SpanList::only() const noexcept {
    if (live_ != 1) return nullptr;
    // At most three places when one span is listed (see squeeze).
    for (const SpanEntry& e : entries_) {
        if (e.container) return e.container;
    }
    return nullptr;
}

void SpanList::clear() noexcept {
    for (SpanEntry& e : entries_) {
        if (e.container) e.container->*slot_ = SpanContainer::NO_SLOT;
    }
    entries_.clear();
    live_ = 0;
}

// ---------------------------------------------------------------------------
// Life

ThreadProfiler::ThreadProfiler() : histogram_(trace_histogram::new_trace_histogram()), histogram_pid_(trace_histogram::process_id()) {
    open_spans_.make_room();
    draining_spans_.make_room();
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

// The open spans' flags are counted per bit as spans open and close, so the
// combined flags cost the same however many spans are open.
void ThreadProfiler::count_open_flags(uint64_t flags, bool opened) noexcept {
    for (unsigned bit = 0; bit < CallvaneFeatureFlags::BIT_COUNT; ++bit) {
        if (!(flags & (uint64_t{1} << bit))) continue;
        ++bookkeeping_steps_;
        CALLVANE_ASSERT(opened || open_flag_counts_[bit] > 0);  // a closing span was counted when it opened
        if (opened) {
            ++open_flag_counts_[bit];
        } else if (open_flag_counts_[bit] > 0) {
            --open_flag_counts_[bit];
        }
    }
}

void ThreadProfiler::squeeze_span_lists() noexcept {
    if (span_walks_ != 0) {
        squeeze_deferred_ = true;
        return;
    }
    open_spans_.squeeze();
    draining_spans_.squeeze();
}

void ThreadProfiler::end_span_walk() noexcept {
    if (span_walks_ == 0 || --span_walks_ != 0 || !squeeze_deferred_) return;
    squeeze_deferred_ = false;
    squeeze_span_lists();
}

void ThreadProfiler::update_combined_feature_flags() {
    squeeze_span_lists();
    single_span_ = open_spans_.only();
    uint64_t combined = 0;
    if (!open_spans_.empty()) {
        for (unsigned bit = 0; bit < CallvaneFeatureFlags::BIT_COUNT; ++bit) {
            if (open_flag_counts_[bit] > 0) combined |= uint64_t{1} << bit;
        }
    }
    bookkeeping_steps_ += CallvaneFeatureFlags::BIT_COUNT;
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

    auto it = containers_.find(name);
    if (it == containers_.end()) it = containers_.emplace(name, SpanContainer::new_with_flag(flags)).first;
    SpanContainer* c = it->second.get();
    const bool tracks_memory = (c->flags() & CallvaneFeatureFlags::MEMORY) != 0;

    // What may fail comes first, so that nothing is left half-done.
    open_spans_.make_room();
    if (tracks_memory) make_memory_span_room();
    open_span_names_.insert(name);

    const bool was_draining = draining_span_names_.erase(name) != 0;
    if (was_draining) draining_spans_.remove(c);
    open_spans_.push_back(name, c);
    count_open_flags(c->flags(), true);
    // A span back from draining is listed already.
    if (tracks_memory && !was_draining) add_memory_span(name, c);

    if (!was_draining && tracks_memory) acquire_memory_tracking();
    refresh_memory_spans();
    memory_tracking::refresh_attribution_after_span_change(*this);
    update_combined_feature_flags();
    write_gates();
}

void ThreadProfiler::disable_span(std::string_view text) {
    SharedStr name = string_pool::intern(text);
    drain_pending_allocations();

    SpanContainer* c = container(name);
    const bool drains = c && c->has_open_frames();
    const bool starts_draining = drains && !draining_spans_.contains(c);
    if (starts_draining) {
        // What may fail comes first, so that nothing is left half-done.
        draining_spans_.make_room();
        draining_span_names_.insert(name);
    }
    const bool was_open = open_span_names_.erase(name) != 0;
    if (was_open && c) {
        open_spans_.remove(c);
        count_open_flags(c->flags(), false);
    }
    const bool tracks_memory = span_tracks_memory(name);
    if (drains) {
        // Its open calls still end in it: the span drains, keeping its memory tracking.
        if (starts_draining) draining_spans_.push_back(name, c);
    } else {
        const bool was_draining = draining_span_names_.erase(name) != 0;
        if (was_draining && c) draining_spans_.remove(c);
        if ((was_open || was_draining) && c && tracks_memory) remove_memory_span(*c);
        if ((was_open || was_draining) && tracks_memory) release_memory_tracking();
    }

    refresh_memory_spans();
    memory_tracking::refresh_attribution_after_span_change(*this);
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
    span_walks_ = 0;  // a walk that ran into this reset stops at once
    squeeze_deferred_ = false;
    stop_retention_worker();
    histogram_ = trace_histogram::new_trace_histogram();
    histogram_pid_ = trace_histogram::process_id();
    open_span_names_.clear();
    open_spans_.clear();
    draining_span_names_.clear();
    draining_spans_.clear();
    single_span_ = nullptr;
    containers_.clear();
    trace_start_.reset();
    trace_end_.reset();
    combined_flags_ = 0;
    for (uint32_t& n : open_flag_counts_) n = 0;
    memory_span_count_ = 0;
    memory_span_names_.clear();
    memory_span_containers_.clear();
    memory_touched_.clear();
    memory_all_touched_ = true;
    ++memory_spans_version_;
    runtime_events_ = RuntimeEvents();
    memory_tracking::clear_attribution();
    write_gates();
}

// ---------------------------------------------------------------------------
// Traces

void ThreadProfiler::ensure_histogram_owned() const {
    const pid_t pid = trace_histogram::process_id();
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
        void* keep = mi_malloc(sizeof(trace_histogram::TraceHistogram));
        if (keep) new (keep) trace_histogram::TraceHistogram(std::move(histogram_));
        histogram_ = trace_histogram::new_trace_histogram();
    }
    if (trace_start_ && !trace_end_) {
        retention_worker_ = trace_histogram::TraceHistogramRetentionWorker::start(histogram_, *trace_start_);
    }
}

void ThreadProfiler::start_trace_histogram(int32_t start) {
    stop_retention_worker();
    trace_histogram::seed_from_ring(histogram_);
    trace_histogram::push_boundary_sample(histogram_, start);
    // Without a thread the trace still runs; it only gets no samples between
    // its boundaries.
    retention_worker_ = trace_histogram::TraceHistogramRetentionWorker::start(histogram_, start);
}

void ThreadProfiler::reset_trace_histogram() {
    stop_retention_worker();
    histogram_ = trace_histogram::new_trace_histogram();
    histogram_pid_ = trace_histogram::process_id();
}

void ThreadProfiler::stop_retention_worker() noexcept {
    Box<trace_histogram::TraceHistogramRetentionWorker> worker = std::move(retention_worker_);
    if (worker) worker->stop();
}

void ThreadProfiler::capture_boundary_sample(bool flag, int32_t time) {
    ensure_histogram_owned();
    if (flag && trace_start_ && time >= *trace_start_) trace_histogram::push_boundary_sample(histogram_, time);
}

Vector<SystemStatSnapshot> ThreadProfiler::trace_histogram() const {
    ensure_histogram_owned();
    return trace_histogram::copy_samples(histogram_);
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

// The memory spans (open and draining) in no particular order: a span joins
// at the end and leaves by handing its place to the last one, and memory
// tracking is told which places changed, so opening and closing spans costs
// the same however many are open and in whatever order they close.
void ThreadProfiler::make_memory_span_room() {
    auto make_room = [](auto& v) {
        if (v.size() == v.capacity()) v.reserve(std::max<size_t>(8, v.capacity() * 2));
    };
    make_room(memory_span_names_);
    make_room(memory_span_containers_);
}

void ThreadProfiler::add_memory_span(const SharedStr& name, SpanContainer* c) noexcept {
    if (c->memory_slot != SpanContainer::NO_SLOT) return;
    if (memory_span_names_.size() == memory_span_names_.capacity() ||
        memory_span_containers_.size() == memory_span_containers_.capacity()) {
        return;  // (make_memory_span_room comes first)
    }
    memory_span_names_.push_back(name);
    memory_span_containers_.push_back(c);
    CALLVANE_ASSERT(memory_span_names_.size() == memory_span_containers_.size());
    c->memory_slot = static_cast<uint32_t>(memory_span_names_.size() - 1);
    ++memory_spans_version_;
    ++bookkeeping_steps_;
}

void ThreadProfiler::remove_memory_span(SpanContainer& c) noexcept {
    const uint32_t at = c.memory_slot;
    if (at >= memory_span_containers_.size() || memory_span_containers_[at] != &c) return;
    CALLVANE_ASSERT(memory_span_names_.size() == memory_span_containers_.size());
    const size_t last = memory_span_names_.size() - 1;
    CALLVANE_ASSERT(memory_span_containers_[last]->memory_slot == last);  // each container knows its place
    if (at != last) {
        memory_span_names_[at] = std::move(memory_span_names_[last]);
        memory_span_containers_[at] = memory_span_containers_[last];
        memory_span_containers_[at]->memory_slot = at;
        try {
            memory_touched_.push_back(at);
        } catch (...) {
            memory_all_touched_ = true;
        }
    }
    memory_span_names_.pop_back();
    memory_span_containers_.pop_back();
    c.memory_slot = SpanContainer::NO_SLOT;
    ++memory_spans_version_;
    ++bookkeeping_steps_;
}

void ThreadProfiler::refresh_memory_spans() {
    if (memory_span_names_.empty()) {
        memory_tracking::clear_attribution();
        memory_touched_.clear();
        memory_all_touched_ = false;
        return;
    }
    bookkeeping_steps_ += memory_touched_.size();
    const bool ok = memory_tracking::sync_memory_spans(*this, memory_touched_, memory_all_touched_);
    memory_touched_.clear();
    memory_all_touched_ = !ok;
}

void ThreadProfiler::drain_pending_allocations() { memory_tracking::drain_pending_allocations(*this); }

// ---------------------------------------------------------------------------
// Per call

// The common case of a call begin, one open span, runs inline in the entry
// point; every other case goes out of line.
__attribute__((always_inline)) inline void ThreadProfiler::begin_call(const zend::CallRef& call,
                                                                      const ThreadCells& cells) {
    const uint64_t fiber = cells.current_fiber_id;
    const uint32_t id = func_ids_.lookup(call);
    if (__builtin_expect(single_span_ != nullptr, 1)) {
        if (!start_in(*this, *single_span_, call, id, fiber, cells)) return;
    } else if (!begin_in_open_spans(call, id, fiber, cells)) {
        return;
    }
    if (!memory_span_names_.empty()) memory_tracking::refresh_attribution(*this);
}

__attribute__((noinline)) bool ThreadProfiler::begin_in_open_spans(const zend::CallRef& call, uint32_t id,
                                                                   uint64_t fiber, const ThreadCells& cells) {
    // By place: call detail may run PHP code that opens or closes spans
    // (the places stay put until the walk ends). Only the spans open when
    // the call began get its frame: a span opened meanwhile, or closed
    // and opened again (appended at the end), is not visited a second
    // time. A reset (start_in gives false) has ended the walk already.
    begin_span_walk();
    const size_t places = open_spans_.places();
    for (size_t i = 0; i < places; ++i) {
        SpanContainer* c = open_spans_.at(i).container;
        if (c && !start_in(*this, *c, call, id, fiber, cells)) return false;
    }
    end_span_walk();
    return true;
}

void ThreadProfiler::finish_draining(SpanContainer& c) {
    CALLVANE_ASSERT(draining_spans_.contains(&c));
    const SharedStr name = draining_spans_.at(c.draining_slot).name;
    draining_spans_.remove(&c);
    draining_span_names_.erase(name);
    if (c.flags() & CallvaneFeatureFlags::MEMORY) {
        remove_memory_span(c);
        release_memory_tracking();
    }
}

// As begin_call: one open span and none draining inline, the rest out of line.
__attribute__((always_inline)) inline void ThreadProfiler::end_call(const void* execute_data, void* return_value,
                                                                    const ThreadCells& cells) {
    const uint64_t fiber = cells.current_fiber_id;
    if (__builtin_expect(draining_spans_.empty() && single_span_ != nullptr, 1)) {
        if (!end_in(*this, *single_span_, fiber, execute_data, return_value)) return;
    } else if (!end_in_all_spans(execute_data, return_value, fiber)) {
        return;
    }
    // Allocations from now on go to the frames that are now innermost. With
    // no memory span the attribution is already empty (see refresh_memory_spans).
    if (!memory_span_names_.empty()) memory_tracking::refresh_attribution(*this);
}

__attribute__((noinline)) bool ThreadProfiler::end_in_all_spans(const void* execute_data, void* return_value,
                                                                uint64_t fiber) {
    begin_span_walk();  // (as in begin_in_open_spans)
    for (size_t i = 0; i < open_spans_.places(); ++i) {
        SpanContainer* c = open_spans_.at(i).container;
        if (c && !end_in(*this, *c, fiber, execute_data, return_value)) return false;
    }
    if (draining_spans_.empty()) {
        end_span_walk();
        return true;
    }
    size_t finished = 0;
    for (size_t i = 0; i < draining_spans_.places(); ++i) {
        SpanContainer* c = draining_spans_.at(i).container;
        if (!c) continue;
        if (!end_in(*this, *c, fiber, execute_data, return_value)) return false;
        // (call detail may have run PHP code that reopened a span and so
        // changed the list: only a span still draining is finished)
        if (!draining_spans_.contains(c) || c->has_open_frames()) continue;
        finish_draining(*c);
        ++finished;
    }
    end_span_walk();
    if (finished > 0) {
        squeeze_span_lists();  // (put off while a walk suspended in a fiber is still running)
        refresh_memory_spans();
        write_gates();
    }
    return true;
}

void ThreadProfiler::count_magic_method(const zend::CallRef& call) {
    if (!call.func) return;
    std::optional<MagicMethodKind> kind;
    // Every magic name starts with "__": any other function is told apart
    // here, without a copy of its name or an entry in the cache.
    if (!call.name || !zend::function_name_bytes(call.func).starts_with("__")) {
        func_ids_.set_last_magic(call, FuncIdCache::NOT_MAGIC);
        return;
    }
    if (!magic_methods_.lookup(call.func, call.name, kind)) {
        std::optional<String> own = zend::function_own_name(call.func);
        if (own) kind = MagicMethodKind::from_name(*own);
        magic_methods_.insert(call.func, call.name, kind);
    }
    // Kept beside the function's id for the next calls (see count_call_magic).
    func_ids_.set_last_magic(call, kind ? static_cast<int8_t>(kind->kind) : FuncIdCache::NOT_MAGIC);
    if (kind) runtime_events_.record_magic_method(*kind);
}

// The function-id lookup of the same call left the function's record as the
// id cache's last one, with its kind once it has been classified; the first
// call of a record (or of a record re-mapped to another function) classifies.
__attribute__((always_inline)) inline void ThreadProfiler::count_call_magic(const zend::CallRef& call) {
    const int8_t magic = func_ids_.last_magic(call.func);
    if (__builtin_expect(magic == FuncIdCache::MAGIC_UNKNOWN, 0)) {
        count_magic_method(call);
    } else if (magic >= 0) {
        runtime_events_.record_magic_method(MagicMethodKind(static_cast<MagicMethodKind::Kind>(magic)));
    }
}

namespace profiler {

// One function per direction: the guard, the profiler and the common case run
// here without further calls. The guard is given back by hand on every way
// out, not by a destructor: call detail may call PHP functions, and a fatal
// error there leaves by longjmp, which runs no destructor (reset then clears
// the guard). After a C++ exception only an invocation that took the guard can
// be here: it gives the guard back.
void symbol_begin_fields(const void* execute_data, const void* func, uint32_t fn_flags, const void* name,
                         const void* scope) noexcept {
    const zend::CallRef call{execute_data, func, fn_flags, name, scope};
    ThreadCells* cells = THREAD_CELLS;
    try {
        if (__builtin_expect(!cells, 0)) cells = &thread_cells_slow();
        if (cells->in_profiler_hook) {
            monitor::RECURSION_GUARD_FIRES.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        cells->in_profiler_hook = true;
        ThreadProfiler& p = cells->profiler ? *cells->profiler : thread_profiler();
        if (!p.open_spans().empty()) {
            const uint64_t epoch = p.reset_epoch();
            p.begin_call(call, *cells);
            if ((p.combined_flags() & CallvaneFeatureFlags::MAGIC_METHODS) && p.reset_epoch() == epoch) {
                p.count_call_magic(call);
            }
        }
        cells->in_profiler_hook = false;
    } catch (...) {
        if (cells) cells->in_profiler_hook = false;
    }
}

void symbol_end(const void* execute_data, void* return_value) noexcept {
    ThreadCells* cells = THREAD_CELLS;
    try {
        if (__builtin_expect(!cells, 0)) cells = &thread_cells_slow();
        if (cells->in_profiler_hook) return;
        cells->in_profiler_hook = true;  // given back by hand, as in symbol_begin
        ThreadProfiler& p = cells->profiler ? *cells->profiler : thread_profiler();
        if (!p.open_spans().empty() || !p.draining_spans().empty()) {
            if ((p.combined_flags() & CallvaneFeatureFlags::MEMORY) && memory_tracking::has_pending()) {
                p.drain_pending_allocations();
            }
            p.end_call(execute_data, return_value, *cells);
        }
        cells->in_profiler_hook = false;
    } catch (...) {
        if (cells) cells->in_profiler_hook = false;
    }
}

}  // namespace profiler

}  // namespace callvane
