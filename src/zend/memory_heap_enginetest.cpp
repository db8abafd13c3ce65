// The memory-manager handlers against the real engine heap: the heap does the
// real work (its own accounting stays as it is), blocks reach the bookkeeping
// (recorded here in place of it), handlers that were there before are chained
// to and put back, and handlers installed after callvane's are never removed.
#include "php.h"
#include "zend_alloc.h"

#include <gtest/gtest.h>

#include <vector>

#include "zend/enginetest_support.h"
#include "zend/memory_tracking.h"

namespace callvane::memory_tracking {

// The bookkeeping, recorded.
struct Event {
    bool alloc;
    void* block;
    size_t size;
};
std::vector<Event>& events() {
    static std::vector<Event> e;
    return e;
}
void remember_allocation(void* block, size_t size) noexcept { events().push_back({true, block, size}); }
void forget_allocation(void* block) noexcept { events().push_back({false, block, 0}); }

}  // namespace callvane::memory_tracking

namespace callvane {
namespace {

using memory_tracking::events;
using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using ReallocFn = void* (*)(void*, size_t);

struct Handlers {
    MallocFn m = nullptr;
    FreeFn f = nullptr;
    ReallocFn r = nullptr;
};
Handlers current() {
    Handlers h;
    zend_mm_get_custom_handlers(zend_mm_get_heap(), &h.m, &h.f, &h.r);
    return h;
}

// Another extension's handlers: they count, and pass on to what they found
// (the engine heap itself when they found nothing).
Handlers OTHER_BELOW;
int OTHER_CALLS = 0;
void* other_malloc(size_t size) {
    ++OTHER_CALLS;
    return OTHER_BELOW.m ? OTHER_BELOW.m(size) : zend_mm_alloc(zend_mm_get_heap(), size);
}
void other_free(void* p) {
    ++OTHER_CALLS;
    if (OTHER_BELOW.f) {
        OTHER_BELOW.f(p);
    } else {
        zend_mm_free(zend_mm_get_heap(), p);
    }
}
void* other_realloc(void* p, size_t size) {
    ++OTHER_CALLS;
    return OTHER_BELOW.r ? OTHER_BELOW.r(p, size) : zend_mm_realloc(zend_mm_get_heap(), p, size);
}
void install_other() {
    OTHER_BELOW = current();
    zend_mm_set_custom_handlers(zend_mm_get_heap(), other_malloc, other_free, other_realloc);
}
void remove_other() {
    zend_mm_set_custom_handlers(zend_mm_get_heap(), OTHER_BELOW.m, OTHER_BELOW.f, OTHER_BELOW.r);
    OTHER_BELOW = Handlers{};
}
bool other_on_top() { return current().m == other_malloc; }

// A size the compiler cannot see: emalloc of a constant small size asks the
// handlers for the size of its bin instead.
size_t n(size_t size) {
    volatile size_t v = size;
    return v;
}

class MemoryHeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zend_mm_is_custom_heap(zend_mm_get_heap()));
        events().clear();
        OTHER_CALLS = 0;
    }
    void TearDown() override {
        memory_tracking::remove_handlers();
        EXPECT_FALSE(zend_mm_is_custom_heap(zend_mm_get_heap()));
    }
};

TEST_F(MemoryHeapTest, TheEngineHeapDoesTheWorkAndKeepsItsOwnAccounting) {
    // What 132 bytes cost the heap without handlers...
    size_t before = zend_memory_usage(false);
    void* plain = emalloc(n(132));
    const size_t plain_cost = zend_memory_usage(false) - before;
    efree(plain);

    memory_tracking::install_handlers();
    EXPECT_TRUE(zend_mm_is_custom_heap(zend_mm_get_heap()));
    before = zend_memory_usage(false);
    void* p = emalloc(n(132));
    EXPECT_EQ(zend_memory_usage(false) - before, plain_cost);  // ...and with them
    p = erealloc(p, n(3000));
    efree(p);
    EXPECT_EQ(zend_memory_usage(false), before);
    // Strings and arrays made by the engine go through the same handlers.
    zend_string* s = zend_string_alloc(100, 0);
    zend_string_release(s);
    memory_tracking::remove_handlers();
    EXPECT_FALSE(zend_mm_is_custom_heap(zend_mm_get_heap()));

    ASSERT_EQ(events().size(), 6u);
    EXPECT_TRUE(events()[0].alloc);
    EXPECT_EQ(events()[0].size, 132u);
    EXPECT_FALSE(events()[1].alloc);  // the realloc: the old block released...
    EXPECT_EQ(events()[1].block, events()[0].block);
    EXPECT_TRUE(events()[2].alloc);   // ...and the new one made
    EXPECT_EQ(events()[2].size, 3000u);
    EXPECT_FALSE(events()[3].alloc);
    EXPECT_EQ(events()[3].block, events()[2].block);
    EXPECT_EQ(events()[4].size, ZEND_MM_ALIGNED_SIZE(_ZSTR_STRUCT_SIZE(100)));
    EXPECT_FALSE(events()[5].alloc);

    // Off again: nothing reaches the bookkeeping.
    efree(emalloc(n(10)));
    EXPECT_EQ(events().size(), 6u);
}

TEST_F(MemoryHeapTest, HandlersThatWereThereFirstAreChainedToAndPutBack) {
    install_other();
    memory_tracking::install_handlers();
    void* p = emalloc(n(50));
    efree(p);
    EXPECT_EQ(OTHER_CALLS, 2);  // theirs still do the work
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[0].size, 50u);

    memory_tracking::remove_handlers();
    EXPECT_TRUE(other_on_top());  // theirs are back, not wiped
    efree(emalloc(n(10)));
    EXPECT_EQ(OTHER_CALLS, 4);
    EXPECT_EQ(events().size(), 2u);
    remove_other();
}

TEST_F(MemoryHeapTest, HandlersInstalledAfterOursAreNeverRemoved) {
    memory_tracking::install_handlers();
    install_other();  // chains to ours
    efree(emalloc(n(20)));
    EXPECT_EQ(events().size(), 2u);

    memory_tracking::remove_handlers();
    EXPECT_TRUE(other_on_top());
    efree(emalloc(n(20)));  // ours below only pass the calls on
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(OTHER_CALLS, 4);

    // Back on: recording again, without chaining to theirs (which lead to ours).
    memory_tracking::install_handlers();
    EXPECT_TRUE(other_on_top());
    efree(emalloc(n(30)));
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(events()[2].size, 30u);

    // They leave (putting ours back); then ours go and the heap is plain again.
    remove_other();
    memory_tracking::remove_handlers();
    EXPECT_FALSE(zend_mm_is_custom_heap(zend_mm_get_heap()));
    efree(emalloc(n(40)));
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(MemoryHeapTest, InstallingTwiceAndRemovingTwiceIsHarmless) {
    memory_tracking::install_handlers();
    memory_tracking::install_handlers();
    efree(emalloc(n(8)));
    EXPECT_EQ(events().size(), 2u);
    memory_tracking::remove_handlers();
    memory_tracking::remove_handlers();
    EXPECT_FALSE(zend_mm_is_custom_heap(zend_mm_get_heap()));
    efree(emalloc(n(8)));
    EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace callvane
