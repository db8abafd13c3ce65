// SpanContainer: one span of a thread: its effective flags and switches, the
// open frames of the main context and of every fiber, and its aggregates.
#pragma once

#include <cstdint>

#include "common/alloc.h"
#include "common/debug_assert.h"
#include "common/hash.h"
#include "flags.h"
#include "structs/aggregate_index.h"
#include "structs/flat_map.h"
#include "structs/stable_vector.h"
#include "structs/symbol.h"
#include "structs/symbolagg.h"

namespace callvane {

class SpanContainer {
public:
    using Stack = Vector<Symbol>;
    using FiberStacks = HashMap<uint64_t, Stack, FastIntHash>;

    // A container starts small and its tables grow geometrically as calls
    // arrive, so a span that sees few calls costs little memory (many spans
    // may be open at once), while a request's steady state (its aggregates
    // exist, its stacks have reached their depth) allocates nothing.
    static constexpr uint32_t STACK_RESERVE = 16;       // room of a fiber's stack when it is made
    static constexpr uint32_t AGGREGATE_SLOTS = 8;      // first size of the aggregate index
    static constexpr size_t FIBER_RESERVE = 7;

    // A new, empty container for the raw flags argument of the span's first enable.
    static Box<SpanContainer> new_with_flag(uint64_t requested);
    explicit SpanContainer(uint64_t requested);

    uint64_t flags() const noexcept { return flags_; }
    bool track_cpu() const noexcept { return track_cpu_; }
    bool precise_clock() const noexcept { return precise_clock_; }
    bool call_detail() const noexcept { return call_detail_; }

    // The frame stack of a context for changing it: the main stack for fiber
    // 0, else the fiber's entry (made, with the fiber map, when absent).
    Stack& stack_for(uint64_t fiber) {
        if (fiber == 0) return stack_;
        return fiber_stack_slow(fiber);
    }
    // The stack of a context when it exists, else null (nothing is made).
    Stack* find_stack(uint64_t fiber) noexcept {
        if (fiber == 0) return &stack_;
        if (!fiber_stacks_) return nullptr;
        auto it = fiber_stacks_->find(fiber);
        return it == fiber_stacks_->end() ? nullptr : &it->second;
    }
    const Stack* find_stack(uint64_t fiber) const noexcept { return const_cast<SpanContainer*>(this)->find_stack(fiber); }
    // The innermost open frame of a context, or null.
    const Symbol* top_frame(uint64_t fiber) const noexcept {
        const Stack* s = find_stack(fiber);
        return s && !s->empty() ? &s->back() : nullptr;
    }
    // Drops a fiber's (empty) stack. One entry is kept aside, with its room,
    // for the next fiber stack to be made: a fiber whose outermost frame in
    // this span ends and begins again (an event loop's fiber resumed for
    // each task) then allocates nothing.
    void remove_fiber(uint64_t fiber) noexcept {
        CALLVANE_ASSERT(fiber != 0);  // the main stack is never dropped
        if (!fiber_stacks_) return;
        auto it = fiber_stacks_->find(fiber);
        if (it == fiber_stacks_->end()) return;
        CALLVANE_ASSERT(it->second.empty());
        if (spare_fiber_entry_.empty()) {
            spare_fiber_entry_ = fiber_stacks_->extract(it);
            spare_fiber_entry_.mapped().clear();
        } else {
            fiber_stacks_->erase(it);
        }
    }
    bool has_fiber_map() const noexcept { return static_cast<bool>(fiber_stacks_); }
    size_t fiber_count() const noexcept { return fiber_stacks_ ? fiber_stacks_->size() : 0; }
    // True when the main stack or any fiber stack holds a frame.
    bool has_open_frames() const noexcept;

    // Aggregates, in order of creation.
    // (Aggregates never move: a new one does not copy the others.)
    const StableVector<SymbolAgg>& aggregates() const noexcept { return aggregates_; }
    StableVector<SymbolAgg>& aggregates_mut() noexcept { return aggregates_; }
    // The position of the aggregate under `key`, or NO_AGGREGATE.
    static constexpr uint32_t NO_AGGREGATE = AggregateIndex::NONE;
    uint32_t find_aggregate_index(uint64_t key) const noexcept {
        return index_.find(key, [this](uint32_t pos) { return aggregates_[pos].key; });
    }
    SymbolAgg* find_aggregate(uint64_t key) noexcept {
        const uint32_t i = find_aggregate_index(key);
        return i == NO_AGGREGATE ? nullptr : &aggregates_[i];
    }
    const SymbolAgg* find_aggregate(uint64_t key) const noexcept {
        return const_cast<SpanContainer*>(this)->find_aggregate(key);
    }

    // The position of the aggregate under `key`, created on first sight with
    // the call's file, first line and flags. `parent` is the position of the
    // caller frame's aggregate in this container (SymbolAgg::NO_PARENT at the
    // outermost frame of a context).
    uint32_t aggregate_for(uint64_t key, uint32_t parent, uint32_t func_id, uint32_t fn_flags,
                           const void* execute_data) {
        const uint32_t i = find_aggregate_index(key);
        if (i != NO_AGGREGATE) return i;
        return create_aggregate(key, parent, func_id, fn_flags, execute_data);
    }

    // The path of function ids of an aggregate of this container, outermost
    // first, rebuilt from the parent links (iteratively) into `out`.
    void path_of(const SymbolAgg& agg, Vector<uint32_t>& out) const;
    void path_of(uint32_t index, Vector<uint32_t>& out) const;

    // Kept by the thread profiler: the span's places in its open and draining
    // lists (NO_SLOT when it is not in the list).
    static constexpr uint32_t NO_SLOT = 0xffffffffu;
    uint32_t open_slot = NO_SLOT;
    uint32_t draining_slot = NO_SLOT;
    uint32_t memory_slot = NO_SLOT;  // place among the memory spans

private:
    Stack& fiber_stack_slow(uint64_t fiber);
    uint32_t create_aggregate(uint64_t key, uint32_t parent, uint32_t func_id, uint32_t fn_flags,
                              const void* execute_data);

    uint64_t flags_ = 0;
    bool track_cpu_ = false;
    bool precise_clock_ = false;
    bool call_detail_ = false;
    Stack stack_;
    Box<FiberStacks> fiber_stacks_;
    FiberStacks::node_type spare_fiber_entry_;  // see remove_fiber
    StableVector<SymbolAgg> aggregates_;
    AggregateIndex index_;
};

}  // namespace callvane
