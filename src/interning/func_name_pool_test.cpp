/*
 * Checks the id pool, the string pool and the function record cache on a fake engine. The pool
 * tests use local pools, while the record cache tests go through the thread's shared pool and so
 * clear it around each test. Sharing is checked by comparing pointers, and caching by counting how
 * often a display name was built.
 */
#include "interning/func_name_pool.h"

#include <gtest/gtest.h>

#include "interning/string_pool.h"
#include "testing/fake_engine.h"

using namespace callvane;
using callvane::testing::FakeEngine;
using callvane::testing::call_of;
using callvane::testing::fake_engine_stats;

TEST(FuncNamePool, IdsInOrderOfFirstSightFromOne) {
    FuncNamePool pool = FuncNamePool::with_capacity(2);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(*pool.name_of(0), "");
    EXPECT_EQ(pool.get_or_insert("strlen"), 1u);
    EXPECT_EQ(pool.get_or_insert("App\\Repo::find"), 2u);
    EXPECT_EQ(pool.get_or_insert("strlen"), 1u);
    // An empty (non-UTF-8) name is an ordinary name with its own id.
    EXPECT_EQ(pool.get_or_insert(""), 3u);
    for (int i = 0; i < 100; ++i) pool.get_or_insert("f" + std::to_string(i));  // grows past its room
    EXPECT_EQ(*pool.name_of(2), "App\\Repo::find");
    // Ids 1 to 3 are taken above, so f0 gets 4 and f99 gets 103. With the empty name at index 0
    // the size is then 104, which makes 104 the first id without a name.
    EXPECT_EQ(pool.get_or_insert("f99"), 103u);
    EXPECT_EQ(pool.name_of(104), nullptr);
    EXPECT_FALSE(pool.name_view(104));

    pool.clear();
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.get_or_insert("App\\Repo::find"), 1u);
}

TEST(FuncNamePool, IdsSaturateAtTheLargestValue) {
    FuncNamePool pool;
    pool.set_next_id_for_testing(0xfffffffeu);
    EXPECT_EQ(pool.get_or_insert("a"), 0xfffffffeu);
    EXPECT_EQ(pool.get_or_insert("b"), 0xffffffffu);
    EXPECT_EQ(pool.get_or_insert("c"), 0xffffffffu);
    // Still found although b and c now share the largest id: the slot keeps the name's place in
    // names_ (1 for a) apart from its id, and the text is compared through that place.
    EXPECT_EQ(pool.get_or_insert("a"), 0xfffffffeu);
    EXPECT_EQ(pool.next_id(), 0xffffffffu);
}

TEST(StringPool, SharesOneCopyPerText) {
    StringPool pool;
    SharedStr a = pool.intern(std::string_view("/srv/app.php"));
    SharedStr b = pool.intern(String("/srv/app.php"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), pool.intern(std::string_view("/srv/other.php")).get());
    pool.clear();
    SharedStr c = pool.intern(std::string_view("/srv/app.php"));
    EXPECT_NE(a.get(), c.get());  // a new copy after clear; the old holder keeps its own
    EXPECT_EQ(*a, *c);
}

TEST(FuncNamePool, ManyNamesKeepTheirIdsAcrossGrowthAndClear) {
    FuncNamePool pool = FuncNamePool::with_capacity(4);
    for (int round = 0; round < 2; ++round) {
        // Starting from room for 4 names, the index has to double many times on the way to 20000.
        // The second round runs on the table that clear() emptied but did not shrink, and must
        // give the same ids from 1 again.
        for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(pool.get_or_insert("g" + std::to_string(i)), i + 1);
        for (uint32_t i = 0; i < 20000; i += 997) {
            EXPECT_EQ(pool.get_or_insert("g" + std::to_string(i)), i + 1);
            EXPECT_EQ(std::string_view(*pool.name_of(i + 1)), "g" + std::to_string(i));
        }
        pool.clear();
    }
}

TEST(StringPool, SourceCacheAnswersOnlyForTheSameText) {
    StringPool pool;
    // Only the addresses of these two matter; they stand for the places where the engine keeps a
    // file name.
    const char source_a = 0, source_b = 0;
    SharedStr a = pool.intern_valid_from(&source_a, "/srv/a.php");
    EXPECT_EQ(a.get(), pool.intern(std::string_view("/srv/a.php")).get());
    EXPECT_EQ(a.get(), pool.intern_valid_from(&source_a, "/srv/a.php").get());
    // A source not seen before misses the small cache but still ends at the pooled copy, so the
    // pointer is the same.
    EXPECT_EQ(a.get(), pool.intern_valid_from(&source_b, "/srv/a.php").get());
    // The engine reused the address for another file name.
    SharedStr b = pool.intern_valid_from(&source_a, "/srv/b.php");
    EXPECT_EQ(*b, "/srv/b.php");
    EXPECT_EQ(b.get(), pool.intern(std::string_view("/srv/b.php")).get());
    EXPECT_EQ(pool.intern_valid_from(&source_b, "/srv/\xff.php"), nullptr);
    pool.clear();
    // Fails if clear() empties only the map: the slot of a source could then still answer with the
    // old copy. Since a is still held, its address cannot be given to the new copy.
    EXPECT_NE(a.get(), pool.intern_valid_from(&source_b, "/srv/a.php").get());
}

class FuncIdCacheTest : public ::testing::Test {
protected:
    // The pool belongs to the thread and outlives a test, while the tests below expect ids to
    // start at 1. The cache is a new member for each test.
    void SetUp() override { func_name_pool().clear(); }
    void TearDown() override { func_name_pool().clear(); }
    FakeEngine eng;
    FuncIdCache cache;
};

TEST_F(FuncIdCacheTest, NamesAreBuiltOncePerFunctionRecord) {
    auto* strlen_fn = eng.fn("strlen");
    auto* find = eng.fn("find", eng.cls("App\\Repo"));
    auto* f1 = eng.frame(strlen_fn);
    auto* f2 = eng.frame(find);
    const uint64_t before = fake_engine_stats().display_name_calls;
    EXPECT_EQ(cache.lookup(call_of(*f1)), 1u);
    EXPECT_EQ(cache.lookup(call_of(*f1)), 1u);  // one-entry cache
    EXPECT_EQ(cache.lookup(call_of(*f2)), 2u);
    EXPECT_EQ(cache.lookup(call_of(*f1)), 1u);  // address map
    // Two builds for four lookups, one per record: the second lookup was answered by last_ and the
    // fourth by the address index.
    EXPECT_EQ(fake_engine_stats().display_name_calls - before, 2u);
    EXPECT_EQ(*func_name_pool().name_of(2), "App\\Repo::find");
}

TEST_F(FuncIdCacheTest, TwoRecordsWithOneDisplayNameShareAnId) {
    auto* a = eng.cls("A");
    auto* c1 = eng.fn("{closure}", a, 0x400000);
    auto* c2 = eng.fn("{closure}", a, 0x400000);
    // The records have different addresses, so each misses the cache and builds its name; the
    // shared id comes from the pool, where both names are the same text.
    EXPECT_EQ(cache.lookup(call_of(*eng.frame(c1))), cache.lookup(call_of(*eng.frame(c2))));
    // A closure made from a callable carries both closure bits: own name only.
    auto* fake_closure = eng.fn("strlen", a, 0x400000 | 0x800000);
    const uint32_t id = cache.lookup(call_of(*eng.frame(fake_closure)));
    EXPECT_EQ(*func_name_pool().name_of(id), "strlen");
}

TEST_F(FuncIdCacheTest, ReusedRecordAddressIsConfirmedByNameScopeAndClosureBits) {
    auto* closure_name = eng.str("{closure}");
    auto* a = eng.cls("A");
    auto* b = eng.cls("B");
    auto* other = eng.frame(eng.fn("array_map"));
    auto* rec = eng.fn("{closure}", a, 0x400000);
    rec->name = closure_name;
    auto* frame = eng.frame(rec);

    const uint32_t a_id = cache.lookup(call_of(*frame));
    EXPECT_EQ(*func_name_pool().name_of(a_id), "A::{closure}");

    // The engine frees A's closure and puts B's at the same address; the
    // function name string is the same interned "{closure}".
    rec->scope = b;
    // last_ has the same address here, but the scope differs, so the name is built again and the
    // entry of this address is overwritten with B's.
    const uint32_t b_id = cache.lookup(call_of(*frame));  // through the one-entry cache
    EXPECT_NE(a_id, b_id);
    EXPECT_EQ(*func_name_pool().name_of(b_id), "B::{closure}");

    rec->scope = a;
    // Looking up another record pushes this one out of last_, so that the next lookup has to go
    // through the index. The entry there still describes B's closure and does not match; the
    // rebuilt name A::{closure} is already in the pool and brings back a_id.
    cache.lookup(call_of(*other));
    EXPECT_EQ(cache.lookup(call_of(*frame)), a_id);  // through the address map
    rec->scope = b;
    cache.lookup(call_of(*other));
    EXPECT_EQ(cache.lookup(call_of(*frame)), b_id);

    // Same name and scope, but the closure bits change the display name.
    rec->fn_flags = 0x400000 | 0x800000;
    EXPECT_EQ(*func_name_pool().name_of(cache.lookup(call_of(*frame))), "{closure}");

    // A different name string at the same address.
    rec->fn_flags = 0;
    rec->name = eng.str("run");
    EXPECT_EQ(*func_name_pool().name_of(cache.lookup(call_of(*frame))), "B::run");
}

TEST_F(FuncIdCacheTest, ClearForgetsEveryRecord) {
    auto* f = eng.frame(eng.fn("strlen"));
    cache.lookup(call_of(*f));
    cache.clear();
    func_name_pool().clear();
    const uint64_t before = fake_engine_stats().display_name_calls;
    // The id would be 1 with a stale cache too; the count on the next line is what shows that the
    // record was looked up afresh.
    EXPECT_EQ(cache.lookup(call_of(*f)), 1u);
    EXPECT_EQ(fake_engine_stats().display_name_calls - before, 1u);
}
