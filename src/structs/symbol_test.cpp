#include "structs/symbol.h"

#include "flags.h"
#include "structs/container.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

using namespace callvane;

// Counts the library's allocations (all of them go through mimalloc) while
// COUNTING is set; the calls go on to mimalloc itself.
namespace {
thread_local bool COUNTING = false;
thread_local int ALLOCATIONS = 0;
}  // namespace

extern "C" void* mi_malloc(size_t n) {
    using F = void* (*)(size_t);
    static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "mi_malloc"));
    if (COUNTING) ++ALLOCATIONS;
    return real(n);
}

extern "C" void* mi_malloc_aligned(size_t n, size_t a) {
    using F = void* (*)(size_t, size_t);
    static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, "mi_malloc_aligned"));
    if (COUNTING) ++ALLOCATIONS;
    return real(n, a);
}

// Up to two pairs cost no allocation besides owned values: a frame's store
// comes back for the next frame once the thread has one to spare.
TEST(SymbolMeta, OneOrTwoFixedPairsAllocateNothingInSteadyState) {
    SymbolMeta::release_spare_stores();
    MetaMap agg;
    auto one_call = [&](bool drain) {
        Symbol f;
        f.set_meta_fixed("source", "curl_multi");
        f.set_meta_fixed("operation", "exec");
        if (drain) f.meta.drain_into(agg);
        // else: dropped undrained with its frame
    };
    one_call(true);  // warms the thread's spare list and the aggregate map
    COUNTING = true;
    ALLOCATIONS = 0;
    for (int i = 0; i < 100; ++i) one_call(i % 2 == 0);
    COUNTING = false;
    EXPECT_EQ(ALLOCATIONS, 0);
    EXPECT_EQ(SymbolMeta::spare_store_count(), 1u);

    // Many frames with metadata at once: the spare list is bounded; a reset
    // empties it.
    {
        std::vector<Symbol> frames(40);
        for (Symbol& f : frames) f.set_meta_fixed("source", "pdo");
    }
    EXPECT_GT(SymbolMeta::spare_store_count(), 1u);
    EXPECT_LE(SymbolMeta::spare_store_count(), 16u);
    SymbolMeta::release_spare_stores();
    EXPECT_EQ(SymbolMeta::spare_store_count(), 0u);

    // A store that went to a map comes back as a clean one.
    {
        Symbol f;
        f.set_meta_fixed("a", "1");
        f.set_meta_fixed("b", "2");
        f.set_meta_fixed("c", "3");
        EXPECT_EQ(f.meta.kind(), SymbolMeta::Kind::Map);
    }
    Symbol g;
    g.set_meta_fixed("d", "4");
    EXPECT_EQ(g.meta.kind(), SymbolMeta::Kind::One);
    EXPECT_EQ(g.meta.size(), 1u);
    EXPECT_EQ(g.meta.find("a"), nullptr);
}

TEST(PathHash, ChainsFromTheParent) {
    EXPECT_EQ(child_path_hash(0, 1), 0x517cc1b7765ecb22ULL);
    EXPECT_EQ(child_path_hash(0x517cc1b7765ecb22ULL, 2), 0xd8ed6eadd70ecd59ULL);
}

TEST(SymbolMeta, VariantsFollowTheDistinctKeys) {
    Symbol s;
    EXPECT_EQ(s.meta.kind(), SymbolMeta::Kind::Empty);

    s.set_meta_owned("query", String("SELECT 1"));
    s.set_meta_owned("query", String("SELECT 2"));
    EXPECT_EQ(s.meta.kind(), SymbolMeta::Kind::One);
    EXPECT_EQ(s.meta.find("query")->view(), "SELECT 2");

    s.set_meta_fixed("source", "pdo");
    s.set_meta_owned("query", String("SELECT 3"));  // A, B, A: stays Two, A first
    EXPECT_EQ(s.meta.kind(), SymbolMeta::Kind::Two);
    std::vector<std::pair<std::string, std::string>> seen;
    s.meta.for_each([&](MetaKey k, const MetaValue& v) { seen.emplace_back(std::string(k), std::string(v.view())); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"query", "SELECT 3"}, {"source", "pdo"}}));

    s.set_meta_fixed("type", "select");
    EXPECT_EQ(s.meta.kind(), SymbolMeta::Kind::Map);
    EXPECT_EQ(s.meta.size(), 3u);
    s.set_meta_fixed("dsn", "mysql:x");
    s.set_meta_fixed("type", "update");
    EXPECT_EQ(s.meta.kind(), SymbolMeta::Kind::Map);
    EXPECT_EQ(s.meta.size(), 4u);
    EXPECT_EQ(s.meta.find("type")->view(), "update");
    EXPECT_TRUE(s.meta_changed);
}

TEST(SymbolMeta, DrainMovesPairsAndTheFrameValueWins) {
    for (int pairs = 0; pairs <= 3; ++pairs) {
        Symbol s;
        const char* keys[] = {"query", "url", "path"};
        for (int i = 0; i < pairs; ++i) s.set_meta_owned(keys[i], String("new"));
        MetaMap target;
        target.emplace("query", MetaValue::fixed("old"));
        target.emplace("bytes", MetaValue::fixed("12"));
        s.meta_changed = true;
        s.drain_meta_into(target);
        EXPECT_EQ(s.meta.kind(), SymbolMeta::Kind::Empty) << pairs;
        EXPECT_TRUE(s.meta_changed);  // untouched by the drain
        EXPECT_EQ(target.size(), 2u + (pairs > 1 ? pairs - 1 : 0)) << pairs;
        EXPECT_EQ(target.at("query").view(), pairs >= 1 ? "new" : "old") << pairs;
        EXPECT_EQ(target.at("bytes").view(), "12");
    }
}

TEST(SymbolMeta, AggregateKeyIgnoresInsertionOrderButNotContent) {
    auto key_of = [](std::initializer_list<std::pair<const char*, const char*>> pairs) {
        Symbol s;
        s.path_hash = 0x1234;
        s.agg_key = s.path_hash;
        for (auto& [k, v] : pairs) s.set_meta_owned(k, String(v));
        s.derive_agg_key();
        EXPECT_FALSE(s.meta_changed);
        return s.agg_key;
    };
    const uint64_t ab = key_of({{"query", "q"}, {"source", "pdo"}});
    EXPECT_EQ(ab, key_of({{"source", "pdo"}, {"query", "q"}}));
    EXPECT_NE(ab, key_of({{"query", "q2"}, {"source", "pdo"}}));
    EXPECT_NE(ab, 0x1234u);
    const uint64_t abc = key_of({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    EXPECT_EQ(abc, key_of({{"c", "3"}, {"a", "1"}, {"b", "2"}}));
    // Key and value are fed separately: moving bytes between them changes the key.
    EXPECT_NE(key_of({{"ab", "c"}}), key_of({{"a", "bc"}}));

    Symbol none;
    none.path_hash = 99;
    none.agg_key = 99;
    none.meta_changed = true;  // call detail ran but attached nothing
    none.derive_agg_key();
    EXPECT_EQ(none.agg_key, 99u);
}

// A fiber whose outermost frame in a span ends and begins again (an event
// loop's fiber resumed for each task) gets its stack back without allocating.
TEST(SpanContainerFibers, StackOfAFiberThatEmptiesAndFillsAgainAllocatesNothing) {
    SpanContainer c(CallvaneFeatureFlags::WALL_TIME);
    Symbol& warm = c.stack_for(5).emplace_back();
    warm.func_id = 1;
    c.stack_for(5).pop_back();
    c.remove_fiber(5);
    COUNTING = true;
    ALLOCATIONS = 0;
    for (uint64_t i = 0; i < 100; ++i) {
        const uint64_t fiber = 10 + i % 3;
        SpanContainer::Stack& s = c.stack_for(fiber);
        EXPECT_TRUE(s.empty());
        s.emplace_back().func_id = 2;
        s.pop_back();
        c.remove_fiber(fiber);
    }
    COUNTING = false;
    EXPECT_EQ(ALLOCATIONS, 0);
    EXPECT_EQ(c.fiber_count(), 0u);
    // Two fibers at once: the second gets a stack of its own.
    c.stack_for(1).emplace_back().func_id = 3;
    c.stack_for(2).emplace_back().func_id = 4;
    EXPECT_EQ(c.fiber_count(), 2u);
    EXPECT_EQ(c.find_stack(1)->back().func_id, 3u);
    EXPECT_EQ(c.find_stack(2)->back().func_id, 4u);
}
