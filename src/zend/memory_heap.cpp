// The engine side of memory tracking: three handlers on the engine's memory
// manager. Each lets the heap do the real work first (the engine heap itself,
// so that its accounting and memory_limit apply as they do without callvane,
// or the handlers that were installed before callvane's, such as the system
// allocator under USE_ZEND_ALLOC=0 or another extension's) and then reports
// the block to the bookkeeping (zend/memory_tracking.cpp).
//
// The real allocation may end in a fatal error (memory limit), which leaves by
// longjmp: the handlers keep nothing with a destructor across it, do their
// bookkeeping only after it, and the bookkeeping never throws.
#include "php.h"
#include "php_globals.h"
#include "zend_alloc.h"

#include <atomic>
#include <cstddef>

#include "zend/memory_tracking.h"

namespace callvane::memory_tracking {

namespace {

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using ReallocFn = void* (*)(void*, size_t);

// Threading: the globals from here to the end of this namespace are
// process-wide (what php-src calls "true globals"), and are read and written
// only by the engine's one request thread: this module is built for the
// engine's non-thread-safe (NTS) form, which has one engine heap and one
// thread running PHP on it. The bookkeeping behind the handlers
// (zend/memory_tracking.cpp) is per thread; only this engine side assumes one
// heap. Under ZTS every request thread has a heap of its own: a second thread
// installing the handlers would overwrite HEAP and PREV_*, and the first
// thread's blocks would go to the wrong heap; each thread would need its own
// copy of this state.

// The heap the handlers sit on, and the handlers that were on it before
// (all null: the engine heap's own allocator).
zend_mm_heap* HEAP = nullptr;
MallocFn PREV_MALLOC = nullptr;
FreeFn PREV_FREE = nullptr;
ReallocFn PREV_REALLOC = nullptr;
// Callvane's handlers are on HEAP, on top or under handlers installed later.
bool ON_HEAP = false;
// The handlers are off the heap for one allocation near the memory limit.
bool LIFTED = false;
// The handlers report blocks (off: they only pass calls on).
std::atomic<bool> RECORDING{false};

void* tracked_malloc(size_t size) noexcept;
void tracked_free(void* block) noexcept;
void* tracked_realloc(void* block, size_t size) noexcept;

// Near the memory limit the engine heap tries to give cached pages back
// before it fails, but not while custom handlers are on it. There the
// handlers step aside for the one call, so the limit is met exactly where it
// would be without them. (Chunks are 2 MiB; the margin covers one plus the
// page rounding of a large block.)
constexpr size_t LIMIT_MARGIN = size_t(4) << 20;
// The most one call can make the heap grow beyond the block itself: a chunk.
constexpr size_t CHUNK_GROWTH = size_t(2) << 20;

// Asking the heap for its size at every call costs more than the rest of the
// bookkeeping, so the room found at one look is spent down by the most each
// later call could take (its size and a chunk) until it runs out; a changed
// memory_limit forces a new look. The budget holds only while every growth of
// the heap passes through the handlers: it is dropped whenever they are put
// on or taken off, and after every lifted call.
size_t ROOM_BUDGET = 0;
size_t ROOM_LIMIT = 0;

__attribute__((noinline)) bool near_limit_slow(size_t size, size_t limit) noexcept {
    ROOM_BUDGET = 0;
    const size_t used = zend_memory_usage(true);
    if (used >= limit) return true;
    const size_t room = limit - used;
    if (room <= size || room - size <= LIMIT_MARGIN) return true;
    ROOM_LIMIT = limit;
    ROOM_BUDGET = room - LIMIT_MARGIN;
    return false;
}

inline bool near_limit(size_t size) noexcept {
    const size_t limit = static_cast<size_t>(PG(memory_limit));
    const size_t cost = size + CHUNK_GROWTH;
    if (__builtin_expect(limit == ROOM_LIMIT && ROOM_BUDGET > cost && cost > size, 1)) {
        ROOM_BUDGET -= cost;
        return false;
    }
    return near_limit_slow(size, limit);
}

inline void put_ours() noexcept { zend_mm_set_custom_handlers(HEAP, tracked_malloc, tracked_free, tracked_realloc); }

// The handlers found on the heap when a call stepped aside: ours, or another
// extension's on top that led to ours. They are put back exactly as found.
MallocFn LIFT_MALLOC = nullptr;
FreeFn LIFT_FREE = nullptr;
ReallocFn LIFT_REALLOC = nullptr;

void put_back_lifted() noexcept {
    zend_mm_set_custom_handlers(HEAP, LIFT_MALLOC, LIFT_FREE, LIFT_REALLOC);
    LIFTED = false;
    ROOM_BUDGET = 0;  // the heap has changed size: look again
}

// One allocation (no block) or reallocation by the engine heap itself, with whatever
// handlers are on it taken off for that call. A fatal error inside it (the
// memory limit, where the engine bails out from the allocation) is caught
// only to put the handlers back, so that the engine's error path and request
// end find the heap as it was; then the bailout goes on.
__attribute__((noinline)) void* lifted_call(void* block, size_t size) noexcept {
    LIFT_MALLOC = nullptr;
    LIFT_FREE = nullptr;
    LIFT_REALLOC = nullptr;
    zend_mm_get_custom_handlers(HEAP, &LIFT_MALLOC, &LIFT_FREE, &LIFT_REALLOC);
    LIFTED = true;
    zend_mm_set_custom_handlers(HEAP, nullptr, nullptr, nullptr);
    void* volatile result = nullptr;
    volatile bool bailed_out = false;
    zend_try {
        result = block ? zend_mm_realloc(HEAP, block, size) : zend_mm_alloc(HEAP, size);
    } zend_catch {
        bailed_out = true;
    } zend_end_try();
    put_back_lifted();
    if (bailed_out) zend_bailout();
    return result;
}

void* tracked_malloc(size_t size) noexcept {
    void* block;
    if (PREV_MALLOC) {
        block = PREV_MALLOC(size);
    } else if (__builtin_expect(near_limit(size), 0)) {
        block = lifted_call(nullptr, size);
    } else {
        block = zend_mm_alloc(HEAP, size);
    }
    if (block && RECORDING.load(std::memory_order_relaxed)) remember_allocation(block, size);
    return block;
}

void tracked_free(void* block) noexcept {
    if (block && RECORDING.load(std::memory_order_relaxed)) forget_allocation(block);
    if (PREV_FREE) {
        PREV_FREE(block);
    } else if (block != HEAP) {
        // (The engine's final shutdown of a heap that still has handlers
        // frees the heap itself through them: not a block of that heap.)
        zend_mm_free(HEAP, block);
    }
}

void* tracked_realloc(void* block, size_t size) noexcept {
    void* result;
    if (PREV_REALLOC) {
        result = PREV_REALLOC(block, size);
    } else if (__builtin_expect(near_limit(size), 0)) {
        result = lifted_call(block, size);
    } else {
        result = zend_mm_realloc(HEAP, block, size);
    }
    // A failed reallocation leaves the old block as it was.
    if (result && RECORDING.load(std::memory_order_relaxed)) {
        if (block) forget_allocation(block);
        remember_allocation(result, size);
    }
    return result;
}

void current_handlers(zend_mm_heap* heap, MallocFn& m, FreeFn& f, ReallocFn& r) noexcept {
    m = nullptr;
    f = nullptr;
    r = nullptr;
    zend_mm_get_custom_handlers(heap, &m, &f, &r);
}

// A lifted call puts the handlers back on every way out, a bailout
// included; should one ever be left without that, the heap still carries
// none, and what was on it is put back here, before anything else looks at it.
void settle_lift() noexcept {
    if (!LIFTED) return;
    MallocFn m;
    FreeFn f;
    ReallocFn r;
    current_handlers(HEAP, m, f, r);
    if (!m && !f && !r) {
        put_back_lifted();
    } else {
        LIFTED = false;
    }
}

}  // namespace

void install_handlers() noexcept {
    zend_mm_heap* heap = zend_mm_get_heap();
    if (!heap) return;
    settle_lift();
    // While the handlers were off the heap grew without them seeing it: the
    // room found before is no longer known.
    ROOM_BUDGET = 0;
    MallocFn m;
    FreeFn f;
    ReallocFn r;
    current_handlers(heap, m, f, r);
    if (m == tracked_malloc) {
        // Still ours (the handlers that were there before stay kept).
        HEAP = heap;
        ON_HEAP = true;
        RECORDING.store(true);
        return;
    }
    if (ON_HEAP && heap == HEAP && m) {
        // Handlers installed after ours sit on top and still lead to ours:
        // chaining to them would call ours again without end.
        RECORDING.store(true);
        return;
    }
    ON_HEAP = false;
    if (m || f || r) {
#if ZEND_DEBUG
        // A debug build's heap may carry debug handlers, which take other
        // arguments: memory tracking stays off.
        return;
#else
        if (!m || !f || !r) return;  // an incomplete set cannot be chained to
#endif
    }
    PREV_MALLOC = m;
    PREV_FREE = f;
    PREV_REALLOC = r;
    HEAP = heap;
    put_ours();
    ON_HEAP = true;
    RECORDING.store(true);
}

void remove_handlers() noexcept {
    RECORDING.store(false);
    if (!ON_HEAP) return;
    settle_lift();
    ROOM_BUDGET = 0;
    MallocFn m;
    FreeFn f;
    ReallocFn r;
    current_handlers(HEAP, m, f, r);
    if (m == tracked_malloc) {
        zend_mm_set_custom_handlers(HEAP, PREV_MALLOC, PREV_FREE, PREV_REALLOC);
        PREV_MALLOC = nullptr;
        PREV_FREE = nullptr;
        PREV_REALLOC = nullptr;
        ON_HEAP = false;
    } else if (!m) {
        ON_HEAP = false;  // someone took every handler off
    }
    // Otherwise handlers installed after ours are on top: they stay, and ours
    // below them only pass calls on.
}

}  // namespace callvane::memory_tracking
