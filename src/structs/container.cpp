#include "structs/container.h"

#include <algorithm>

#include "interning/string_pool.h"
#include "zend/engine.h"

namespace callvane {

Box<SpanContainer> SpanContainer::new_with_flag(uint64_t requested) { return make_box<SpanContainer>(requested); }

SpanContainer::SpanContainer(uint64_t requested) : index_(AGGREGATE_SLOTS) {
    flags_ = effective_flags(requested);
    track_cpu_ = (flags_ & CallvaneFeatureFlags::CPU_TIME) != 0;
    precise_clock_ = (flags_ & CallvaneFeatureFlags::PRECISE_CLOCK) != 0;
    call_detail_ = (flags_ & CallvaneFeatureFlags::CALL_DETAIL_BITS) != 0;
}

SpanContainer::Stack& SpanContainer::fiber_stack_slow(uint64_t fiber) {
    CALLVANE_ASSERT(fiber != 0);  // fiber 0 is stack_, never in the map
    if (!fiber_stacks_) {
        fiber_stacks_ = make_box<FiberStacks>();
        fiber_stacks_->reserve(FIBER_RESERVE);
    }
    auto it = fiber_stacks_->find(fiber);
    if (it != fiber_stacks_->end()) return it->second;
    if (!spare_fiber_entry_.empty()) {
        spare_fiber_entry_.key() = fiber;
        return fiber_stacks_->insert(std::move(spare_fiber_entry_)).position->second;
    }
    Stack fresh;
    fresh.reserve(STACK_RESERVE);
    return fiber_stacks_->emplace(fiber, std::move(fresh)).first->second;
}

bool SpanContainer::has_open_frames() const noexcept {
    if (!stack_.empty()) return true;
    if (!fiber_stacks_) return false;
    for (const auto& [id, s] : *fiber_stacks_) {
        if (!s.empty()) return true;
    }
    return false;
}

uint32_t SpanContainer::create_aggregate(uint64_t key, uint32_t parent, uint32_t func_id, uint32_t fn_flags,
                                         const void* execute_data) {
    const zend::SourceView loc = zend::source_location_view(execute_data);
    SharedStr file;
    if (loc.file_source) file = thread_string_pool().intern_valid_from(loc.file_source, loc.file);
    const auto pos = static_cast<uint32_t>(aggregates_.size());
    // A caller's aggregate is made before its callees' (see append_links).
    CALLVANE_ASSERT(parent == SymbolAgg::NO_PARENT || parent < pos);
    SymbolAgg& agg = aggregates_.emplace_back();  // made in place: no copy of the record
    agg.key = key;
    agg.func_id = func_id;
    agg.parent = parent < pos ? parent : SymbolAgg::NO_PARENT;
    agg.fn_flags = fn_flags;
    agg.file = std::move(file);
    if (loc.line != 0) agg.line = loc.line;
    try {
        index_.insert(key, pos);
    } catch (...) {
        aggregates_.pop_back();
        throw;
    }
    return pos;
}

namespace {

// Appends the function ids along the parent links from `index` up, innermost
// first. A parent is always created before its children, so links point to
// lower positions and the walk ends.
void append_links(const StableVector<SymbolAgg>& aggregates, uint32_t index, Vector<uint32_t>& out) {
    while (index < aggregates.size()) {
        const SymbolAgg& a = aggregates[index];
        out.push_back(a.func_id);
        if (a.parent >= index) break;
        index = a.parent;
    }
}

}  // namespace

void SpanContainer::path_of(uint32_t index, Vector<uint32_t>& out) const {
    out.clear();
    append_links(aggregates_, index, out);
    std::reverse(out.begin(), out.end());
}

void SpanContainer::path_of(const SymbolAgg& agg, Vector<uint32_t>& out) const {
    if (const size_t i = aggregates_.index_of(&agg); i < aggregates_.size()) {
        path_of(static_cast<uint32_t>(i), out);
        return;
    }
    // Not one of ours: its own id, then its links into this container.
    out.clear();
    out.push_back(agg.func_id);
    append_links(aggregates_, agg.parent, out);
    std::reverse(out.begin(), out.end());
}

}  // namespace callvane
