#include "zend/memory_tracking.h"

#include <mimalloc.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/alloc.h"
#include "common/debug_assert.h"
#include "common/thread_cells.h"
#include "structs/container.h"
#include "structs/profiler.h"

namespace callvane::memory_tracking {

std::atomic<uint64_t> MEMORY_TRACKING_USERS{0};
thread_local constinit AttributionCell ATTRIBUTION __attribute__((tls_model("initial-exec")));

namespace {

constexpr uint32_t NO_SET = 0;             // a block charged to no frame
constexpr uint32_t STALE = STALE_SET;      // the attribution changed since its set was looked up
constexpr uint32_t UNKNOWN_AGG = 0xffffffffu;
constexpr uint32_t LIVE_INITIAL_SLOTS = 2048;
constexpr uint32_t BIG_SIZE = 0xffffffffu; // size kept in the side table

// One place a block is charged to: a span (its container, which lives until
// reset, as the span name does) and the aggregate key of a frame in it.
struct Pair {
    SpanContainer* span = nullptr;
    uint64_t key = 0;
    uint32_t agg = UNKNOWN_AGG;  // position of the aggregate in the span, once found
};

// An attribution set: the pairs (without key 0) that a block is charged to,
// with the figures waiting for the next drain.
struct AttributionSet {
    uint64_t hash = 0;
    uint32_t first = 0;  // position of its first pair in ThreadMemory::pairs
    uint32_t count = 0;
    uint64_t alloc_bytes = 0;
    uint64_t alloc_count = 0;
    uint64_t free_bytes = 0;
    bool queued = false;
};

// Room for `want` elements, growing by doubling: reserve() alone allocates
// exactly what it is asked for, so reserving one more element per new set
// would copy every set made so far each time.
template <class V>
void reserve_room(V& v, size_t want) {
    if (want > v.capacity()) v.reserve(std::max(want, v.capacity() * 2));
}

uint64_t mix(uint64_t h, uint64_t v) noexcept {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdULL;
}

// The blocks whose release will be charged: block address to (set, size).
// Open addressing with linear probing and backward-shift removal; memory from
// mimalloc, and an insert that cannot get memory is refused (never throws).
class LiveMap {
public:
    LiveMap() noexcept = default;
    ~LiveMap() { release(); }
    LiveMap(const LiveMap&) = delete;
    LiveMap& operator=(const LiveMap&) = delete;

    size_t size() const noexcept { return size_; }

    // Keeps block -> (set, size), replacing an entry of the same address.
    // False when no memory could be had for it.
    __attribute__((always_inline)) bool put(uint64_t block, uint32_t set, uint64_t size) noexcept {
        if (__builtin_expect(size_ >= grow_at_, 0) && !grow()) return false;
        uint32_t small = size < BIG_SIZE ? static_cast<uint32_t>(size) : BIG_SIZE;
        if (small == BIG_SIZE && !put_big(block, size)) return false;
        for (uint64_t i = home(block);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.block == 0) {
                s = Slot{block, set, small};
                ++size_;
                return true;
            }
            if (s.block == block) {
                if (s.size == BIG_SIZE && small != BIG_SIZE) erase_big(block);
                s.set = set;
                s.size = small;
                return true;
            }
        }
    }

    // Removes the entry of a block; false when there is none.
    __attribute__((always_inline)) bool take(uint64_t block, uint32_t& set, uint64_t& size) noexcept {
        if (size_ == 0) return false;
        uint64_t i = home(block);
        for (;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.block == 0) return false;
            if (s.block == block) break;
        }
        set = slots_[i].set;
        size = slots_[i].size;
        if (size == BIG_SIZE) size = take_big(block);
        // Backward shift: move later entries of the run into the hole.
        uint64_t hole = i;
        for (uint64_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
            const Slot& s = slots_[j];
            if (s.block == 0) break;
            const uint64_t h = home(s.block);
            // The entry at j may move to the hole when its home is not in (hole, j].
            if (((j - h) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = s;
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --size_;
        return true;
    }

    void release() noexcept {
        mi_free(slots_);
        slots_ = nullptr;
        mask_ = 0;
        size_ = 0;
        grow_at_ = 0;
        if (big_) {
            MiDelete<BigSizes>{}(big_);
            big_ = nullptr;
        }
    }

private:
    struct Slot {
        uint64_t block = 0;  // 0: empty
        uint32_t set = 0;
        uint32_t size = 0;   // BIG_SIZE: the size is in big_
    };
    using BigSizes = HashMap<uint64_t, uint64_t>;

    uint64_t home(uint64_t block) const noexcept { return (block * 0x9e3779b97f4a7c15ULL) >> shift_; }

    // Room for one more entry: the first table, or one twice the size.
    __attribute__((noinline, cold)) bool grow() noexcept {
        return resize(slots_ ? (mask_ + 1) * 2 : LIVE_INITIAL_SLOTS);
    }

    bool resize(uint32_t slots) noexcept {
        Slot* fresh = static_cast<Slot*>(mi_calloc(slots, sizeof(Slot)));
        if (!fresh) return false;
        Slot* old = slots_;
        const uint64_t old_cap = old ? static_cast<uint64_t>(mask_) + 1 : 0;
        slots_ = fresh;
        mask_ = slots - 1;
        grow_at_ = static_cast<size_t>(slots) * 7 / 8;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctz(slots));
        for (uint64_t k = 0; k < old_cap; ++k) {
            if (old[k].block == 0) continue;
            uint64_t i = home(old[k].block);
            while (slots_[i].block != 0) i = (i + 1) & mask_;
            slots_[i] = old[k];
        }
        mi_free(old);
        return true;
    }

    __attribute__((noinline, cold)) bool put_big(uint64_t block, uint64_t size) noexcept {
        try {
            if (!big_) big_ = make_box<BigSizes>().release();
            (*big_)[block] = size;
            return true;
        } catch (...) {
            return false;
        }
    }
    __attribute__((noinline, cold)) void erase_big(uint64_t block) noexcept {
        if (big_) big_->erase(block);
    }
    __attribute__((noinline, cold)) uint64_t take_big(uint64_t block) noexcept {
        if (!big_) return 0;
        auto it = big_->find(block);
        if (it == big_->end()) return 0;
        const uint64_t size = it->second;
        big_->erase(it);
        return size;
    }

    Slot* slots_ = nullptr;
    uint32_t mask_ = 0;
    unsigned shift_ = 64;
    size_t size_ = 0;
    size_t grow_at_ = 0;  // size at which the next insert grows the table
    BigSizes* big_ = nullptr;
};

// Everything memory tracking keeps for one thread.
struct ThreadMemory {
    // The current attribution: one entry per memory span of the profiler, in
    // the order of its memory span names.
    // (With a single memory span, ATTRIBUTION.solo and .solo_key hold it.)
    struct Place {
        SpanContainer* span = nullptr;
        uint64_t key = 0;
    };
    Vector<Place> attribution;
    uint64_t fiber = 0;  // the fiber whose frames the keys of `attribution` were taken on
    // Attribution sets by id (id = position + 1) and their pairs.
    Vector<AttributionSet> sets;
    Vector<Pair> pairs;
    // The set of an id (never NO_SET); its pairs lie within `pairs`.
    AttributionSet& set(uint32_t id) noexcept {
        CALLVANE_ASSERT(id != NO_SET && id <= sets.size());
        AttributionSet& s = sets[id - 1];
        CALLVANE_ASSERT(s.first <= pairs.size() && s.count <= pairs.size() - s.first);
        return s;
    }
    // Open-addressing index of the sets by their pairs: set ids, 0 = empty.
    Vector<uint32_t> set_index;
    // Sets with figures waiting for a drain, in order of their first figure.
    // Its room is kept at least the number of sets, so queueing never
    // allocates.
    Vector<uint32_t> pending;

    LiveMap live;

    // The set of the current attribution without its 0 keys, made when new.
    __attribute__((noinline)) uint32_t look_up_current_set() noexcept {
        AttributionCell& a = ATTRIBUTION;
        uint32_t id = NO_SET;
        SymbolAgg* agg = nullptr;
        if (a.solo) {
            if (a.solo_key == 0) {
                a.current_set = NO_SET;
                return NO_SET;
            }
            // The aggregate keeps its own set: one read of a record that the
            // call's end touches anyway, whatever the number of sets.
            StableVector<SymbolAgg>& aggs = a.solo->aggregates_mut();
            // (A frame whose aggregate could not be made has none: its set is
            // found through the index.)
            if (a.solo_agg < aggs.size() && aggs[a.solo_agg].key == a.solo_key) {
                agg = &aggs[a.solo_agg];
                if (agg->memory_set != NO_SET && agg->memory_set <= sets.size()) {
                    a.current_set = agg->memory_set;
                    return agg->memory_set;
                }
            }
        }
        try {
            id = find_or_add_current();
        } catch (...) {
            id = NO_SET;  // no memory for a new set: the block is charged nowhere
        }
        if (agg && id != NO_SET) agg->memory_set = id;
        a.current_set = id;
        return id;
    }

    // The places of the current attribution, 0 keys included.
    template <class F>
    void for_each_place(F&& f) const {
        const AttributionCell& a = ATTRIBUTION;
        if (a.solo) {
            f(a.solo, a.solo_key);
            return;
        }
        for (const Place& p : attribution) f(p.span, p.key);
    }

    uint32_t find_or_add_current() {
        uint64_t h = 0x51afd7ed558ccd1ULL;
        uint32_t n = 0;
        for_each_place([&](SpanContainer* span, uint64_t key) {
            if (key == 0) return;
            h = mix(mix(h, reinterpret_cast<uintptr_t>(span)), key);
            ++n;
        });
        if (n == 0) return NO_SET;
        h ^= h >> 32;
        if (!set_index.empty()) {
            const size_t mask = set_index.size() - 1;
            for (size_t i = h & mask;; i = (i + 1) & mask) {
                const uint32_t id = set_index[i];
                if (id == 0) break;
                if (same_as_current(set(id), h, n)) return id;
            }
        }
        // A new set.
        if ((sets.size() + 1) * 8 > set_index.size() * 7) grow_index();
        reserve_room(sets, sets.size() + 1);
        reserve_room(pairs, pairs.size() + n);
        reserve_room(pending, sets.size() + 1);
        AttributionSet s;
        s.hash = h;
        s.first = static_cast<uint32_t>(pairs.size());
        s.count = n;
        for_each_place([&](SpanContainer* span, uint64_t key) {
            if (key != 0) pairs.push_back(Pair{span, key});
        });
        CALLVANE_ASSERT(s.first + n == pairs.size());
        sets.push_back(s);
        const uint32_t id = static_cast<uint32_t>(sets.size());
        index_insert(id);
        return id;
    }

    bool same_as_current(const AttributionSet& s, uint64_t h, uint32_t n) const noexcept {
        if (s.hash != h || s.count != n) return false;
        const Pair* p = pairs.data() + s.first;
        bool same = true;
        for_each_place([&](SpanContainer* span, uint64_t key) {
            if (key == 0 || !same) return;
            if (p->span != span || p->key != key) same = false;
            ++p;
        });
        return same;
    }

    void grow_index() {
        Vector<uint32_t> fresh(set_index.empty() ? 64 : set_index.size() * 2, 0);
        set_index.swap(fresh);
        for (uint32_t id = 1; id <= sets.size(); ++id) index_insert(id);
    }

    void index_insert(uint32_t id) noexcept {
        const size_t mask = set_index.size() - 1;
        size_t i = set(id).hash & mask;
        while (set_index[i] != 0) i = (i + 1) & mask;
        set_index[i] = id;
    }

    void queue(AttributionSet& s, uint32_t id) noexcept {
        if (s.queued) return;
        s.queued = true;
        CALLVANE_ASSERT(pending.size() < pending.capacity());
        pending.push_back(id);  // room reserved with the set
        ATTRIBUTION.pending = true;
    }

    void forget_sets() noexcept {
        for (uint32_t id : pending) set(id).queued = false;
        pending.clear();
        ATTRIBUTION.pending = false;
        sets.clear();
        pairs.clear();
        set_index.clear();
        // Give back what a large profile took (idle workers keep little).
        if (sets.capacity() > 4096) Vector<AttributionSet>().swap(sets);
        if (pairs.capacity() > 4096) Vector<Pair>().swap(pairs);
        if (pending.capacity() > 4096) Vector<uint32_t>().swap(pending);
        if (set_index.capacity() > 8192) Vector<uint32_t>().swap(set_index);
        AttributionCell& a = ATTRIBUTION;
        a.current_set = (a.solo || !attribution.empty()) ? STALE : NO_SET;
    }
};

thread_local ThreadMemory* THREAD_MEMORY __attribute__((tls_model("initial-exec"))) = nullptr;
// Set once the thread's state is gone at thread exit, so that a late engine
// allocation does not make it again.
thread_local bool THREAD_MEMORY_GONE __attribute__((tls_model("initial-exec"))) = false;

struct ThreadMemoryOwner {
    ~ThreadMemoryOwner() {
        ThreadMemory* m = THREAD_MEMORY;
        THREAD_MEMORY = nullptr;
        THREAD_MEMORY_GONE = true;
        if (m) MiDelete<ThreadMemory>{}(m);
    }
};
thread_local ThreadMemoryOwner THREAD_MEMORY_OWNER;

__attribute__((noinline, cold)) ThreadMemory* thread_memory_slow() noexcept {
    if (THREAD_MEMORY_GONE) return nullptr;
    void* mem = mi_malloc_aligned(sizeof(ThreadMemory), alignof(ThreadMemory));
    if (!mem) return nullptr;
    THREAD_MEMORY = new (mem) ThreadMemory();
    (void)&THREAD_MEMORY_OWNER;  // registers the owner's destructor for this thread
    return THREAD_MEMORY;
}

inline ThreadMemory* thread_memory() noexcept {
    ThreadMemory* m = THREAD_MEMORY;
    return m ? m : thread_memory_slow();
}

__attribute__((noinline)) void drop_entry(ThreadMemory& m, uint64_t address) noexcept {
    uint32_t old_set;
    uint64_t old_size;
    m.live.take(address, old_set, old_size);
}

}  // namespace

void remember_allocation(void* block, size_t size) noexcept {
    ThreadMemory* m = thread_memory();
    if (!m) return;
    const uint64_t address = reinterpret_cast<uintptr_t>(block);
    uint32_t id = ATTRIBUTION.current_set;
    if (__builtin_expect(id == STALE, 0)) id = m->look_up_current_set();
    if (id == NO_SET) {
        // Charged nowhere: nothing to keep, but an older entry of the same
        // address must not be charged for this block's release.
        if (m->live.size() != 0) drop_entry(*m, address);
        return;
    }
    if (m->live.size() >= LIVE_ALLOCATION_LIMIT) return;
    if (!m->live.put(address, id, size)) return;
    // Indexed directly rather than through set(): on this path, run for every
    // engine allocation, the accessor changed the generated code.
    CALLVANE_ASSERT(id <= m->sets.size());
    AttributionSet& s = m->sets[id - 1];
    s.alloc_bytes = saturating_add(s.alloc_bytes, size);
    s.alloc_count = saturating_add(s.alloc_count, 1);
    m->queue(s, id);
}

void forget_allocation(void* block) noexcept {
    ThreadMemory* m = THREAD_MEMORY;
    if (!m || m->live.size() == 0) return;
    uint32_t id;
    uint64_t size;
    if (!m->live.take(reinterpret_cast<uintptr_t>(block), id, size)) return;
    AttributionSet& s = m->set(id);
    s.free_bytes = saturating_add(s.free_bytes, size);
    m->queue(s, id);
}

void set_memory_spans(ThreadProfiler& profiler) {
    ThreadMemory* m = thread_memory();
    if (!m) return;
    AttributionCell& a = ATTRIBUTION;
    const Vector<SharedStr>& names = profiler.memory_span_names();
    SpanContainer* solo = names.size() == 1 ? profiler.container(names.front()) : nullptr;
    a.solo = solo;
    a.solo_key = 0;
    a.current_set = NO_SET;
    m->attribution.clear();
    if (solo) return;
    for (const SharedStr& name : names) {
        m->attribution.push_back(ThreadMemory::Place{profiler.container(name), 0});
    }
}

void refresh_attribution_of_spans(ThreadProfiler& profiler) noexcept {
    const Vector<SharedStr>& names = profiler.memory_span_names();
    if (names.empty()) return;
    ThreadMemory* m = thread_memory();
    if (!m) return;
    if (m->attribution.size() != names.size()) {
        try {
            set_memory_spans(profiler);
        } catch (...) {
            clear_attribution();
            return;
        }
        if (ATTRIBUTION.solo) {
            refresh_attribution(profiler);
            return;
        }
    }
    const uint64_t fiber = thread_cells().current_fiber_id;
    m->fiber = fiber;
    bool changed = false;
    for (ThreadMemory::Place& place : m->attribution) {
        const Symbol* top = place.span ? place.span->top_frame(fiber) : nullptr;
        const uint64_t key = top ? top->agg_key : 0;
        if (key != place.key) {
            place.key = key;
            changed = true;
        }
    }
    if (changed) ATTRIBUTION.current_set = STALE;
}

bool sync_memory_spans(ThreadProfiler& profiler, const Vector<uint32_t>& touched, bool all) noexcept {
    ThreadMemory* m = thread_memory();
    if (!m) return true;
    AttributionCell& a = ATTRIBUTION;
    const Vector<SpanContainer*>& spans = profiler.memory_span_containers();
    const uint64_t fiber = thread_cells().current_fiber_id;
    if (all || a.solo || spans.size() < 2 || m->attribution.size() < 2 || fiber != m->fiber) {
        // The single-span form, a move between the two forms, or keys taken
        // on another fiber: everything is made anew.
        try {
            set_memory_spans(profiler);
        } catch (...) {
            clear_attribution();
            return false;
        }
        refresh_attribution(profiler);
        return true;
    }
    auto key_of = [&](SpanContainer* span) -> uint64_t {
        const Symbol* top = span ? span->top_frame(fiber) : nullptr;
        return top ? top->agg_key : 0;
    };
    // Pairs with key 0 are not part of a set: when only such pairs come and
    // go (spans without a frame here, the usual case at enable and disable),
    // the current set stays what it is.
    bool set_changed = false;
    const size_t kept = std::min(m->attribution.size(), spans.size());
    for (size_t i = kept; i < m->attribution.size(); ++i) {
        if (m->attribution[i].key != 0) set_changed = true;
    }
    m->attribution.resize(kept);
    for (uint32_t i : touched) {
        if (i >= kept) continue;
        ThreadMemory::Place& place = m->attribution[i];
        const uint64_t key = key_of(spans[i]);
        if (place.key != 0 || key != 0) set_changed = true;
        place = ThreadMemory::Place{spans[i], key};
    }
    try {
        for (size_t i = kept; i < spans.size(); ++i) {
            const uint64_t key = key_of(spans[i]);
            if (key != 0) set_changed = true;
            m->attribution.push_back(ThreadMemory::Place{spans[i], key});
        }
    } catch (...) {
        clear_attribution();
        return false;
    }
    if (set_changed) a.current_set = STALE;
    return true;
}

void refresh_attribution_after_span_change(ThreadProfiler& profiler) noexcept {
    if (profiler.memory_span_names().empty()) return;
    ThreadMemory* m = THREAD_MEMORY;
    if (ATTRIBUTION.solo || !m || m->fiber != thread_cells().current_fiber_id ||
        m->attribution.size() != profiler.memory_span_names().size()) {
        refresh_attribution(profiler);
    }
}

void clear_attribution() noexcept {
    AttributionCell& a = ATTRIBUTION;
    a.solo = nullptr;
    a.solo_key = 0;
    a.current_set = NO_SET;
    if (ThreadMemory* m = THREAD_MEMORY) m->attribution.clear();
}

namespace {
// The aggregate of a pair, or null when its span has none under the key.
SymbolAgg* aggregate_of(Pair& p) noexcept {
    StableVector<SymbolAgg>& aggs = p.span->aggregates_mut();
    if (p.agg >= aggs.size() || aggs[p.agg].key != p.key) {
        const uint32_t i = p.span->find_aggregate_index(p.key);
        if (i == SpanContainer::NO_AGGREGATE || i >= aggs.size()) return nullptr;
        p.agg = i;
    }
    return &aggs[p.agg];
}
}  // namespace

void drain_pending_allocations(ThreadProfiler&) noexcept {
    ATTRIBUTION.pending = false;
    ThreadMemory* m = THREAD_MEMORY;
    if (!m || m->pending.empty()) return;
    // Every allocation of the batch before any of its frees.
    for (uint32_t id : m->pending) {
        const AttributionSet& s = m->set(id);
        if (s.alloc_count == 0) continue;
        Pair* p = m->pairs.data() + s.first;
        for (uint32_t k = 0; k < s.count; ++k) {
            if (SymbolAgg* agg = aggregate_of(p[k])) agg->record_allocs(s.alloc_bytes, s.alloc_count);
        }
    }
    for (uint32_t id : m->pending) {
        AttributionSet& s = m->set(id);
        if (s.free_bytes != 0) {
            Pair* p = m->pairs.data() + s.first;
            for (uint32_t k = 0; k < s.count; ++k) {
                if (SymbolAgg* agg = aggregate_of(p[k])) agg->record_free(s.free_bytes);
            }
        }
        s.alloc_bytes = 0;
        s.alloc_count = 0;
        s.free_bytes = 0;
        s.queued = false;
    }
    m->pending.clear();
}

void reset_thread_state() noexcept {
    ThreadMemory* m = THREAD_MEMORY;
    if (!m) return;
    m->forget_sets();
    m->live.release();
}

ThreadMemoryStats thread_memory_stats() noexcept {
    ThreadMemoryStats st;
    if (const ThreadMemory* m = THREAD_MEMORY) {
        st.live_allocations = m->live.size();
        st.pending_sets = m->pending.size();
        st.attribution_sets = m->sets.size();
    }
    return st;
}

bool attribution_matches(const ThreadProfiler& profiler) noexcept {
    const AttributionCell& a = ATTRIBUTION;
    const Vector<SpanContainer*>& spans = profiler.memory_span_containers();
    const uint64_t fiber = thread_cells().current_fiber_id;
    auto key_of = [&](const SpanContainer* span) -> uint64_t {
        const Symbol* top = span ? span->top_frame(fiber) : nullptr;
        return top ? top->agg_key : 0;
    };
    if (spans.empty()) return !a.solo && (!THREAD_MEMORY || THREAD_MEMORY->attribution.empty());
    if (spans.size() == 1) return a.solo == spans[0] && a.solo_key == key_of(spans[0]);
    const ThreadMemory* m = THREAD_MEMORY;
    if (a.solo || !m || m->attribution.size() != spans.size()) return false;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (m->attribution[i].span != spans[i] || m->attribution[i].key != key_of(spans[i])) return false;
    }
    return true;
}

}  // namespace callvane::memory_tracking
