/*
 * Checks how span aggregates become a call-path tree: which paths the threshold leaves out, how
 * names split into glossary parts, which figures land on a node, and how frequency order renumbers
 * keys. Small trees are built by hand and read back through glossary texts, so most expectations
 * do not depend on key numbers. Larger random inputs go into two compressors in different forms,
 * and the trees are then compared node by node before and after renumbering. Two tests build trees
 * 50,000 levels deep, where work that recursed once per level could exhaust the stack.
 */
#include "serialization/trie_compressor.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <string>

#include "serialization/binary_trie.h"

namespace callvane {
namespace {

// Builds an aggregate of one call, so total, minimum and maximum are the same number. The default
// of 1,000,000 ns is 1000 us, well above the 100 us threshold that several tests use. CPU figures
// keep their defaults, with the minimum at UINT64_MAX for nothing recorded.
AggregateInput agg(std::initializer_list<std::string_view> frames, uint64_t wall_total_ns = 1'000'000) {
    AggregateInput a;
    a.frames.assign(frames.begin(), frames.end());
    a.count = 1;
    a.wall_total_ns = a.wall_min_ns = a.wall_max_ns = wall_total_ns;
    return a;
}

// The glossary texts of a key.
std::string key_text(const TrieCompressor& c, const Vector<uint64_t>& key) {
    std::string s;
    for (size_t i = 0; i < key.size(); ++i) {
        // The separator goes between parts only, so empty parts stay visible: the parts "", "x",
        // "" read "|x|", while a key of one empty part reads "".
        if (i) s += "|";
        s += c.glossary().at(key[i]).text;
    }
    return s;
}

// The result refers into the compressor, so it must not outlive it. An unknown span records a
// failure without stopping the test and yields an empty list, which lets a caller's own size check
// end the test instead of reading past the map's end.
const Vector<TrieNode>& roots_of(const TrieCompressor& c, std::string_view span) {
    auto it = c.span_roots().find(span);
    EXPECT_NE(it, c.span_roots().end()) << span;
    // Static because the function returns a reference, which would dangle if the empty list were a
    // local.
    static const Vector<TrieNode> none;
    return it == c.span_roots().end() ? none : it->second;
}

TEST(SerialCompressor, ThresholdParsing) {
    // The accepted form is an optional single "+" and ASCII digits. 18446744073709551615 is the
    // largest 64-bit value and passes; one more no longer fits and falls back to 100, as do
    // blanks, signs without digits, exponents and hex. Zero is a valid value, not a fallback.
    struct Case {
        const char* value;
        uint64_t expected;
    } cases[] = {
        {nullptr, 100},
        {"", 100},
        {" 5", 100},
        {"5 ", 100},
        {"-1", 100},
        {"+", 100},
        {"++1", 100},
        {"1e3", 100},
        {"0x10", 100},
        {"18446744073709551616", 100},
        {"99999999999999999999", 100},
        {"\xff\xfe", 100},
        {"+250", 250},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trie_compressor::parse_calltree_threshold(c.value), c.expected)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(SerialCompressor, ThresholdLeavesOutShortPaths) {
    TrieCompressor c(100);
    c.add_to_trie("empty", {});
    // Nanoseconds are cut to whole microseconds before the comparison: 99,999 / 1000 is 99, below
    // 100, so the path is left out. In the next call 100,000 / 1000 is exactly 100 and stays. That
    // makes three skipped paths: a, b and x.
    c.add_to_trie("short", {agg({"a"}, 99'999), agg({"b"}, 5)});
    c.add_to_trie("main", {agg({"x"}, 99'999), agg({"y"}, 100'000)});
    EXPECT_EQ(c.skipped_paths(), 3u);
    EXPECT_EQ(c.span_roots().size(), 1u);  // neither "empty" nor "short"
    const auto& roots = roots_of(c, "main");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(key_text(c, roots[0].key), "y");
    // Parts of left-out paths are not interned.
    EXPECT_FALSE(c.glossary_position("x"));

    // A threshold of 0 switches the filter off, so even a path with a total of 0 is kept.
    TrieCompressor all(0);
    AggregateInput running;  // still running: count 0, nothing recorded
    running.frames.push_back("slow");
    all.add_to_trie("main", {running});
    EXPECT_EQ(all.skipped_paths(), 0u);
    const auto& r = roots_of(all, "main");
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].data);
    EXPECT_EQ(r[0].data->count, 0u);
    // The minimum still holds its UINT64_MAX default in the input and must come out as 0, not as a
    // huge number. The average must also be 0, although there is no call to divide by.
    EXPECT_EQ(r[0].data->wall_min_us, 0u);
    EXPECT_EQ(r[0].data->cpu_min_us, 0u);
    EXPECT_EQ(r[0].data->wall_avg_us, 0u);
}

TEST(SerialCompressor, FramesSplitIntoParts) {
    TrieCompressor c(0);
    // Splitting scans from the left and keeps empty parts: "a::::b" gives a, "", b, while "a:::b"
    // gives a and ":b", because the first two colons are taken as the separator. An empty name is
    // still one part, the empty text.
    c.add_to_trie("s", {agg({"App\\Http\\Kernel::handle", "strlen"}),
                        agg({"a::::b"}),
                        agg({"::x::"}),
                        agg({"a:::b"}),
                        agg({""}),
                        // a "~" inside a function name does not make a frame
                        agg({"fn~odd::m~x", "g"})});
    const auto& roots = roots_of(c, "s");
    Vector<std::string> keys;
    for (const auto& r : roots) keys.push_back(key_text(c, r.key));
    // Sorting makes the comparison independent of the order in which the roots are held.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (Vector<std::string>{"", "App\\Http\\Kernel|handle", "a|:b", "a||b", "fn~odd|m~x", "|x|"}));
    for (const auto& r : roots) {
        if (key_text(c, r.key) == "App\\Http\\Kernel|handle") {
            // Only the longer path ending in strlen was given, so the outer frame exists as a node
            // but has no figures of its own.
            EXPECT_FALSE(r.data);
            ASSERT_EQ(r.children.size(), 1u);
            EXPECT_EQ(key_text(c, r.children[0].key), "strlen");
            EXPECT_TRUE(r.children[0].data);
        }
        if (key_text(c, r.key) == "fn~odd|m~x") {
            ASSERT_EQ(r.children.size(), 1u);
            EXPECT_EQ(key_text(c, r.children[0].key), "g");
        }
    }
    // Parts in order of first sight, each once.
    EXPECT_EQ(c.glossary()[0].text, "App\\Http\\Kernel");
    EXPECT_EQ(c.glossary()[1].text, "handle");
    EXPECT_EQ(c.glossary()[2].text, "strlen");
    EXPECT_EQ(c.glossary().size(), 11u);  // + a, "", b, x, :b, fn~odd, m~x, g
}

TEST(SerialCompressor, CallerWithoutOwnFiguresBecomesNodeWithoutData) {
    TrieCompressor c(100);
    // The caller's own call is still running (total 0): left out, its callee kept.
    c.add_to_trie("s", {agg({"main"}, 0), agg({"main", "work"}, 500'000)});
    EXPECT_EQ(c.skipped_paths(), 1u);
    const auto& roots = roots_of(c, "s");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_FALSE(roots[0].data);
    ASSERT_EQ(roots[0].children.size(), 1u);
    ASSERT_TRUE(roots[0].children[0].data);
    EXPECT_EQ(roots[0].children[0].data->wall_total_us, 500u);
}

TEST(SerialCompressor, LastVisitedAggregateOfAPathWins) {
    TrieCompressor c(0);
    // Both aggregates lead to the same node. The later one replaces the earlier whole: the total
    // is 3000 us, not the sum of 5000, and the metadata value is the second one. A replaced
    // aggregate is not counted as skipped.
    AggregateInput first = agg({"PDO::query"}, 2'000'000);
    first.meta.push_back({"query", "SELECT 1"});
    AggregateInput second = agg({"PDO::query"}, 3'000'000);
    second.meta.push_back({"query", "SELECT 2"});
    c.add_to_trie("s", {first, second});
    const auto& roots = roots_of(c, "s");
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_TRUE(roots[0].data);
    EXPECT_EQ(roots[0].data->wall_total_us, 3000u);
    EXPECT_EQ(roots[0].data->meta.at("query"), "SELECT 2");
    EXPECT_EQ(c.skipped_paths(), 0u);
}

TEST(SerialCompressor, FiguresAndFilesFromTheAggregate) {
    TrieCompressor c(0);
    AggregateInput a = agg({"f"});
    // The node's count is held at the 32-bit maximum, 4,294,967,295, instead of wrapping round to
    // a small number.
    a.count = 5'000'000'000ull;  // above 32 bits
    a.wall_total_ns = 10'000'000'000'999ull;
    // Times are cut down, not rounded: 1,999 ns becomes 1 us, and the CPU maximum of 999 ns
    // becomes 0.
    a.wall_min_ns = 1'999;
    a.wall_max_ns = 7'000'000;
    a.cpu_total_ns = 6'000'000'000'000ull;
    a.cpu_min_ns = UINT64_MAX;  // nothing recorded
    a.cpu_max_ns = 999;
    a.allocated_bytes = 1;
    a.current_bytes = 2;
    a.allocation_count = 3;
    a.peak_bytes = 4;
    a.freed_bytes = 5;
    a.agg_key = 0xabcdef;
    a.fn_flags = 0x40;
    a.file = "/srv/b.php";
    a.line = 7;
    a.meta = {{"k1", "v1"}, {"k2", "v2"}};
    AggregateInput b = agg({"g"});
    b.file = "/srv/a.php";
    AggregateInput d = agg({"h"});
    d.file = "/srv/b.php";
    c.add_to_trie("s", {a, b, d});

    // Files are numbered by first sight and stored once: b.php gets 0, a.php gets 1, and the third
    // aggregate reuses 0.
    EXPECT_EQ(c.files(), (Vector<String>{String("/srv/b.php"), String("/srv/a.php")}));
    const auto& roots = roots_of(c, "s");
    ASSERT_EQ(roots.size(), 3u);
    const FunctionData& f = *roots[0].data;  // "f" was seen first
    EXPECT_EQ(f.count, 0xffffffffu);
    EXPECT_EQ(f.wall_total_us, 10'000'000'000ull);
    EXPECT_EQ(f.wall_avg_us, 2u);  // 10,000,000,000,999 / 5,000,000,000 = 2000 ns
    EXPECT_EQ(f.wall_min_us, 1u);
    EXPECT_EQ(f.wall_max_us, 7000u);
    EXPECT_EQ(f.cpu_total_us, 6'000'000'000ull);
    EXPECT_EQ(f.cpu_avg_us, 1u);
    EXPECT_EQ(f.cpu_min_us, 0u);
    EXPECT_EQ(f.cpu_max_us, 0u);
    // Each figure has its own decimal digit, so two swapped fields would change the sum: 1 + 20 +
    // 300 + 4000 + 50000.
    EXPECT_EQ(f.allocated_bytes + f.current_bytes * 10 + f.allocation_count * 100 + f.peak_bytes * 1000 +
                  f.freed_bytes * 10000,
              54321u);
    EXPECT_EQ(f.path_hash, 0xabcdefu);
    EXPECT_EQ(f.fn_flags, 0x40u);
    EXPECT_EQ(f.file_index, 0u);
    EXPECT_EQ(f.line, 7u);
    EXPECT_EQ(f.meta.size(), 2u);
    EXPECT_EQ(roots[1].data->file_index, 1u);
    EXPECT_FALSE(roots[1].data->line);
    EXPECT_EQ(roots[2].data->file_index, 0u);
}

TEST(SerialCompressor, FrequencyOrderRenumbersAndResortsChildrenButNotRoots) {
    TrieCompressor c(0);
    // First sight: a0 b1 c2 f3 g4. Uses: f three times, every other part once.
    c.add_to_trie("s", {agg({"a"}), agg({"b", "c"}), agg({"b", "f"}), agg({"f"}), agg({"g", "f"})});
    // Uses are counted per node key, not per aggregate: b starts two paths but is one node, so it
    // counts once. f counts three times, as a root and as a child of both b and g.
    const auto before = c.count_glossary_uses();
    EXPECT_EQ(before, (Vector<uint64_t>{1, 1, 1, 3, 1}));
    c.optimize_glossary_by_frequency();

    Vector<std::string> order;
    for (const auto& e : c.glossary()) order.push_back(std::string(e.text));
    EXPECT_EQ(order, (Vector<std::string>{"f", "a", "b", "c", "g"}));  // ties keep first sight
    // The text lookup must be renumbered together with the list, otherwise it would still return
    // the old positions.
    for (size_t i = 0; i < c.glossary().size(); ++i) EXPECT_EQ(c.glossary_position(c.glossary()[i].text), i);

    const auto& roots = roots_of(c, "s");
    Vector<uint64_t> root_keys;
    for (const auto& r : roots) root_keys.push_back(r.key[0]);
    // Roots keep the order of the old numbering (a, b, f, g).
    EXPECT_EQ(root_keys, (Vector<uint64_t>{1, 2, 0, 4}));
    // Children of b are sorted under the new numbering: f (0) before c (3).
    const TrieNode& b = roots[1];
    ASSERT_EQ(b.children.size(), 2u);
    EXPECT_EQ(b.children[0].key[0], 0u);
    EXPECT_EQ(b.children[1].key[0], 3u);
    EXPECT_EQ(c.count_glossary_uses(), (Vector<uint64_t>{3, 1, 1, 1, 1}));
}

TEST(SerialCompressor, RepeatedPartCountsTwiceAndSpansShareTheGlossary) {
    TrieCompressor c(0);
    // The glossary belongs to the compressor, not to a span, so renumbering must rewrite the keys
    // in both trees. Here q moves from 1 to 0 and p from 0 to 1, which turns the key of "q::q"
    // into {0, 0}.
    c.add_to_trie("one", {agg({"p"})});
    c.add_to_trie("two", {agg({"q::q"}), agg({"r"})});
    // p0 q1 r2 by first sight over both spans; q is used twice by one key.
    EXPECT_EQ(c.count_glossary_uses(), (Vector<uint64_t>{1, 2, 1}));
    c.optimize_glossary_by_frequency();
    EXPECT_EQ(c.glossary()[0].text, "q");
    EXPECT_EQ(c.glossary()[1].text, "p");
    EXPECT_EQ(c.glossary()[2].text, "r");
    EXPECT_EQ(roots_of(c, "one")[0].key, (Vector<uint64_t>{1}));
    EXPECT_EQ(roots_of(c, "two")[0].key, (Vector<uint64_t>{0, 0}));
    EXPECT_EQ(roots_of(c, "two")[1].key, (Vector<uint64_t>{2}));
}

// Pre-order (depth, key texts, data) of a span's tree.
Vector<std::tuple<size_t, std::string, std::optional<FunctionData>>> flat_tree(const TrieCompressor& c,
                                                                              std::string_view span) {
    Vector<std::tuple<size_t, std::string, std::optional<FunctionData>>> out;
    // An explicit stack keeps the walk's depth off the call stack. Children are pushed last to
    // first so that the first one is popped first, which gives pre-order in list order.
    Vector<std::pair<const TrieNode*, size_t>> stack;
    const auto& roots = roots_of(c, span);
    for (size_t i = roots.size(); i-- > 0;) stack.push_back({&roots[i], 0});
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        out.emplace_back(depth, key_text(c, n->key), n->data);
        for (size_t i = n->children.size(); i-- > 0;) stack.push_back({&n->children[i], depth + 1});
    }
    return out;
}

// Building a span in one call and merging its paths one call at a time give
// the same compressor, before and after the frequency order.
TEST(SerialCompressor, OneCallAndPathByPathMergingAgree) {
    // The fixed seed gives the same sequence of numbers on every run, so a failure can be
    // repeated.
    std::mt19937_64 rng(7);
    // The paths and aggregates below hold views into these strings, so the list must stay
    // unchanged and outlive them.
    Vector<std::string> names = {"main", "App::run", "Db\\Conn::query", "a::b::c", "x", "::", "", "T::{closure}",
                                 "str~weird", "Log::write"};
    Vector<std::string> files = {"/a.php", "/b.php", "/c.php"};
    Vector<Vector<std::string_view>> paths;
    for (int i = 0; i < 400; ++i) {
        Vector<std::string_view> p;
        // About three paths in four start as a copy of an earlier one. With no growth the copy is
        // an exact duplicate, which exercises the rule that the last aggregate wins.
        if (!paths.empty() && rng() % 4 != 0) p = paths[rng() % paths.size()];  // extend or repeat a path
        size_t grow = rng() % 3;
        // The second condition adds a frame when nothing was copied and the growth is 0, so no
        // path is empty.
        for (size_t k = 0; k < grow || p.empty(); ++k) p.push_back(names[rng() % names.size()]);
        paths.push_back(p);
    }
    Vector<AggregateInput> aggs;
    for (size_t i = 0; i < paths.size(); ++i) {
        AggregateInput a;
        a.frames = paths[i];
        a.count = 1 + rng() % 3;
        a.wall_total_ns = rng() % 400'000;  // some below the 100 us threshold
        a.wall_min_ns = a.wall_max_ns = a.wall_total_ns;
        a.agg_key = i;  // tells which aggregate a node kept
        if (rng() % 2) a.file = files[rng() % files.size()];
        if (rng() % 3 == 0) a.line = static_cast<uint32_t>(rng() % 100);
        aggs.push_back(a);
    }
    TrieCompressor whole(100), merged(100);
    whole.add_to_trie("s", aggs);
    for (const auto& a : aggs) merged.add_to_trie("s", {a});
    // The first pass compares the trees as built, the second after both were renumbered.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(whole.glossary(), merged.glossary());
        ASSERT_EQ(whole.files(), merged.files());
        EXPECT_EQ(whole.skipped_paths(), merged.skipped_paths());
        // Guards the test data itself: without skipped paths the threshold would not have been
        // exercised.
        EXPECT_GT(whole.skipped_paths(), 0u);
        EXPECT_EQ(flat_tree(whole, "s"), flat_tree(merged, "s"));
        whole.optimize_glossary_by_frequency();
        merged.optimize_glossary_by_frequency();
    }
}

TEST(SerialCompressor, FiftyThousandDeepPath) {
    constexpr size_t depth = 50000;
    Vector<std::string> names;
    for (size_t i = 0; i < 10; ++i) names.push_back("Ns\\C" + std::to_string(i) + "::run");
    AggregateInput deep;
    for (size_t i = 0; i < depth; ++i) deep.frames.push_back(names[i % 10]);
    deep.count = 1;
    deep.wall_total_ns = deep.wall_min_ns = deep.wall_max_ns = 9'000'000;
    Vector<AggregateInput> aggs;
    aggs.push_back(deep);
    // This path is the first three frames of the deep one, so it adds figures to an existing node
    // and no branch. The walk below can therefore follow the first child all the way down.
    AggregateInput partial = agg({names[0], names[1], names[2]});
    aggs.push_back(partial);
    {
        TrieCompressor c(0);
        c.add_to_trie("deep", aggs);
        c.optimize_glossary_by_frequency();
        // "run" is in the key of all 50,000 nodes, while each of the ten class names is in 5,000,
        // so it must move to the front.
        EXPECT_EQ(c.glossary()[0].text, "run");
        const auto& roots = roots_of(c, "deep");
        auto bytes = binary_trie::encode_trie(roots, {});
        auto dec = binary_trie::decode_trie(bytes);
        ASSERT_TRUE(dec.ok());
        // Starts at 1 because the root is already a level; the loop adds one for each child it
        // steps to.
        size_t n = 1;
        const TrieNode* p = &dec.value()[0];
        while (!p->children.empty()) {
            p = &p->children[0];
            ++n;
        }
        EXPECT_EQ(n, depth);
        EXPECT_EQ(p->data->wall_total_us, 9000u);
    }  // compressor and decoded tree destroyed here
}

}  // namespace
}  // namespace callvane

namespace callvane {
namespace {

// Aggregates handed over with parent links give the same compressor as the
// same aggregates with their whole paths, also where a caller was left out or
// several aggregates share one path.
TEST(SerialCompressor, LinkedAndWholePathsAgree) {
    std::mt19937_64 rng(11);
    Vector<std::string> names = {"main", "App::run", "Db\\Conn::query", "a::b::c", "x", "::", "", "str~weird"};
    Vector<AggregateInput> linked, whole;
    Vector<Vector<std::string_view>> paths;
    for (uint32_t i = 0; i < 600; ++i) {
        AggregateInput a;
        a.linked = true;
        // A parent is drawn from positions below i, so it comes earlier in the list and its path
        // is already known. About one aggregate in five keeps NO_PARENT and starts a path of its
        // own.
        if (i > 0 && rng() % 5 != 0) a.parent = static_cast<uint32_t>(rng() % i);
        std::string_view own = names[rng() % names.size()];
        a.frames.push_back(own);
        a.count = 1;
        a.wall_total_ns = a.wall_min_ns = a.wall_max_ns = rng() % 300'000;  // some below the threshold
        a.agg_key = i;
        Vector<std::string_view> path;
        // Spells out what a link means: the parent's whole path followed by the own frame.
        if (a.parent != AggregateInput::NO_PARENT) path = paths[a.parent];
        path.push_back(own);
        paths.push_back(path);
        // The copy keeps the figures and the key, so the two lists differ only in how the path is
        // given.
        AggregateInput w = a;
        w.linked = false;
        w.parent = AggregateInput::NO_PARENT;
        w.frames = path;
        linked.push_back(a);
        whole.push_back(w);
    }
    TrieCompressor a(100), b(100);
    a.add_to_trie("s", linked);
    b.add_to_trie("s", whole);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(a.glossary(), b.glossary());
        EXPECT_EQ(a.skipped_paths(), b.skipped_paths());
        EXPECT_EQ(flat_tree(a, "s"), flat_tree(b, "s"));
        a.optimize_glossary_by_frequency();
        b.optimize_glossary_by_frequency();
    }
}

// Each aggregate holds one frame and a link to the one before. Spelled out as whole paths, the
// same input would need 1 + 2 + ... + 50,000 = 1,250,025,000 frames.
TEST(SerialCompressor, FiftyThousandLinkedAggregatesOfOneRecursion) {
    constexpr uint32_t depth = 50000;
    Vector<AggregateInput> aggs(depth);
    for (uint32_t i = 0; i < depth; ++i) {
        aggs[i].linked = true;
        aggs[i].parent = i == 0 ? AggregateInput::NO_PARENT : i - 1;
        aggs[i].frames.push_back("rec");
        aggs[i].count = 1;
        aggs[i].wall_total_ns = aggs[i].wall_min_ns = aggs[i].wall_max_ns = 1'000'000;
    }
    TrieCompressor c(0);
    c.add_to_trie("s", aggs);
    c.optimize_glossary_by_frequency();
    size_t n = 0;
    // Recursion is not folded: every level of "rec" has its own node, and its own figures because
    // each level had an aggregate. The walk ends at the node without children.
    for (const TrieNode* p = &roots_of(c, "s")[0];; p = &p->children[0]) {
        ++n;
        ASSERT_TRUE(p->data.has_value());
        if (p->children.empty()) break;
    }
    EXPECT_EQ(n, depth);
}

}  // namespace
}  // namespace callvane
