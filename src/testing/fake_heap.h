// A fake of the engine side of memory tracking for unit tests: the handlers'
// installation is only counted, and allocations made through the fake heap
// report their blocks the way the real handlers do while installed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace callvane::testing {

struct FakeHeap {
    bool installed = false;
    uint64_t installs = 0;  // install_handlers calls that put the handlers on
    uint64_t removals = 0;  // remove_handlers calls that took them off
};
FakeHeap& fake_heap();

// A new block (a fresh address, never dereferenced), reported while installed.
void* fake_malloc(size_t size);
void fake_free(void* block);
// A successful reallocation to a new address.
void* fake_realloc(void* block, size_t size);
// The same block handed out again (the engine reuses freed addresses).
void fake_malloc_at(void* block, size_t size);

}  // namespace callvane::testing
