/*
 * Hands out made-up block addresses and reports them to memory tracking while the fake handlers
 * are installed. One shared record holds the installed flag, which the install and remove
 * functions switch and each allocation function checks before reporting.
 */
#include "testing/fake_heap.h"

#include "zend/memory_tracking.h"

namespace callvane {

namespace testing {

namespace {
uintptr_t NEXT_BLOCK = 0x10000;
}

FakeHeap& fake_heap() {
    static FakeHeap heap;
    return heap;
}

void* fake_malloc(size_t size) {
    // Stepping before use makes the first block 0x10010 and keeps addresses from repeating.
    NEXT_BLOCK += 16;
    void* block = reinterpret_cast<void*>(NEXT_BLOCK);
    fake_malloc_at(block, size);
    return block;
}

void fake_malloc_at(void* block, size_t size) {
    if (fake_heap().installed) memory_tracking::remember_allocation(block, size);
}

void fake_free(void* block) {
    if (fake_heap().installed && block) memory_tracking::forget_allocation(block);
}

void* fake_realloc(void* block, size_t size) {
    NEXT_BLOCK += 16;
    void* result = reinterpret_cast<void*>(NEXT_BLOCK);
    if (fake_heap().installed) {
        // The old block is forgotten first; a null block is simply a new allocation.
        if (block) memory_tracking::forget_allocation(block);
        memory_tracking::remember_allocation(result, size);
    }
    return result;
}

}  // namespace testing

namespace memory_tracking {

void install_handlers() noexcept {
    testing::FakeHeap& h = testing::fake_heap();
    // Only a change of state counts: installing twice in a row adds one.
    if (!h.installed) ++h.installs;
    h.installed = true;
}

void remove_handlers() noexcept {
    testing::FakeHeap& h = testing::fake_heap();
    if (h.installed) ++h.removals;
    h.installed = false;
}

}  // namespace memory_tracking

}  // namespace callvane
