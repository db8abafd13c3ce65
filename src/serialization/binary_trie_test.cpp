/*
 * Checks the trie's binary form byte by byte, then decoding, its errors and its memory limits.
 * Trees are built by hand and the encoder's hex text is compared with the expected bytes. For
 * whole trees, both sides are flattened into lists and compared without recursion. The encoder can
 * map key elements through a table and the decoder does not undo that, so the mapped round trip
 * compares against mapped keys. The limit test also covers the cursor's own budget and a child
 * process short of memory.
 */
#include "serialization/binary_trie.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "serialization/test_support.h"

namespace callvane {
namespace {

using Kind = TrieDecodeError::Kind;
using test::hex;
using test::to_hex;

TrieNode node(std::initializer_list<uint64_t> key) { return TrieNode(Vector<uint64_t>(key.begin(), key.end())); }

// One finished call with total, minimum and maximum equal. The encoder writes this shape
// compactly: flag 0x20 and a single wall value replace count, total, minimum and maximum.
FunctionData once(uint64_t wall_us) {
    FunctionData d;
    d.count = 1;
    d.wall_total_us = d.wall_min_us = d.wall_max_us = wall_us;
    return d;
}

std::string encode_one(TrieNode n, std::span<const uint64_t> table = {}) {
    Vector<TrieNode> roots;
    roots.push_back(std::move(n));
    return to_hex(binary_trie::encode_trie(roots, table));
}

// Keeps the node around the data block fixed: one root (01), a header with only the data bit (80),
// key 0 (00). The fourth byte of the result is thus the block's flag byte.
std::string encode_data(const FunctionData& d) {
    TrieNode n = node({0});
    n.data = d;
    return encode_one(std::move(n));
}

// Pre-order (depth, key, data) of a tree list, without recursion.
struct Flat {
    // Tells shapes apart: a parent with one child and two sibling roots can have the same
    // pre-order keys, but their depths are 0, 1 and 0, 0.
    size_t depth;
    Vector<uint64_t> key;
    std::optional<FunctionData> data;
    bool operator==(const Flat&) const = default;
};
Vector<Flat> flatten(const Vector<TrieNode>& roots) {
    Vector<Flat> out;
    Vector<std::pair<const TrieNode*, size_t>> stack;
    for (size_t i = roots.size(); i-- > 0;) stack.push_back({&roots[i], 0});
    while (!stack.empty()) {
        // Copies the pair, because the pop and the pushes below invalidate references into the
        // stack.
        auto [n, depth] = stack.back();
        stack.pop_back();
        out.push_back({depth, n->key, n->data});
        // Pushed in reverse, like the roots, so the first child is popped first and its whole
        // subtree is listed before the next sibling.
        for (size_t i = n->children.size(); i-- > 0;) stack.push_back({&n->children[i], depth + 1});
    }
    return out;
}

TEST(SerialTrie, WorkedExample) {
    TrieNode root = node({0});
    root.data = once(5000);
    // One root, header 80 (data, one key element, no children), key 0, flag 20 for the compact
    // form, then 5000 = 39 * 128 + 8 as LEB128: 88 27.
    EXPECT_EQ(encode_one(std::move(root)), "01 80 00 20 88 27");
}

TEST(SerialTrie, HeaderCarriesKeyLengthAndChildCount) {
    auto with_children = [](TrieNode n, size_t count) {
        for (size_t i = 0; i < count; ++i) n.children.push_back(node({9}));
        return n;
    };
    // 3 key elements, 30 children: no extension.
    std::string h = encode_one(with_children(node({1, 2, 3}), 30));
    // 30 children shifted left by 2 give 78 and key length minus one gives 2, together 7a. Bit 7
    // stays clear because there is no data.
    EXPECT_EQ(h.substr(0, 14), "01 7a 01 02 03");
    // 4 key elements: bits 0-1 = 3 and the extension 00 before the elements.
    EXPECT_EQ(encode_one(node({1, 2, 3, 4})), "01 03 00 01 02 03 04");
    EXPECT_EQ(encode_one(node({1, 2, 3, 4, 5, 6})).substr(0, 8), "01 03 02");
    // 31 children: bits 2-6 = 31 and the extension 00 after the key.
    EXPECT_EQ(encode_one(with_children(node({1}), 31)).substr(0, 17), "01 7c 01 00 00 09");
    // 200 children: extension 169 = a9 01.
    EXPECT_EQ(encode_one(with_children(node({1}), 200)).substr(0, 20), "01 7c 01 a9 01 00 09");
}

TEST(SerialTrie, NodeWithoutDataIsFollowedByItsChildren) {
    TrieNode root = node({5});
    TrieNode child = node({6});
    child.data = once(1);
    root.children.push_back(std::move(child));
    // Header 04 means one child and no data, so the child's header 80 comes right after key 05,
    // with no flag byte between.
    EXPECT_EQ(encode_one(std::move(root)), "01 04 05 80 06 20 01");
}

TEST(SerialTrie, DataBlockForms) {
    // Total, minimum and maximum are equal here too (all 0), yet count 0 keeps the long form:
    // flags, count, total, minimum, maximum.
    FunctionData unfinished;  // count 0 (call still running at threshold 0)
    FunctionData cpu_once = once(7);
    cpu_once.cpu_total_us = cpu_once.cpu_min_us = cpu_once.cpu_max_us = 3;
    FunctionData twice;
    twice.count = 2;
    twice.wall_total_us = twice.wall_min_us = twice.wall_max_us = 7;
    FunctionData cpu_uneven = once(7);
    cpu_uneven.cpu_total_us = 3;
    cpu_uneven.cpu_max_us = 3;  // min 0: not compact
    FunctionData located = once(1);
    located.line = 12;
    FunctionData memory = once(1);
    memory.allocated_bytes = 1;
    memory.current_bytes = 2;
    memory.allocation_count = 3;
    memory.peak_bytes = 4;
    memory.freed_bytes = 5;
    FunctionData flagged = once(1);
    flagged.fn_flags = 0x4000;
    FunctionData meta = once(1);
    // Inserted as source, query, q; the bytes must come out as q, query, source.
    meta.meta.emplace("source", "s");
    meta.meta.emplace("query", "q");
    meta.meta.emplace("q", "z");

    struct Case {
        const char* name;
        const FunctionData* d;
        const char* bytes;
    } cases[] = {
        {"unfinished", &unfinished, "01 80 00 00 00 00 00 00"},
        {"cpu compact", &cpu_once, "01 80 00 21 07 03"},
        {"count 2 never compact", &twice, "01 80 00 00 02 07 07 07"},
        {"cpu not compact", &cpu_uneven, "01 80 00 01 01 07 07 07 03 00 03"},
        {"line without file", &located, "01 80 00 24 01 00 0c"},
        {"memory", &memory, "01 80 00 22 01 01 02 03 04 05"},
        {"function flags", &flagged, "01 80 00 30 01 80 80 01"},
        // keys in byte order, a prefix first
        {"meta", &meta, "01 80 00 28 01 03 01 71 01 7a 05 71 75 65 72 79 01 71 06 73 6f 75 72 63 65 01 73"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_data(*c.d), c.bytes) << c.name;
}

TEST(SerialTrie, KeyElementsGoThroughTheTable) {
    // Entry i is the number written for element i: 0 becomes 2, 1 becomes 0, 2 becomes 1. Element
    // 7 lies past the table's end and is written unchanged.
    Vector<uint64_t> table{2, 0, 1};
    EXPECT_EQ(encode_one(node({0, 1, 2, 7}), table), "01 03 00 02 00 01 07");
}

TEST(SerialTrie, EmptyRootList) {
    EXPECT_EQ(to_hex(binary_trie::encode_trie({}, {})), "00");
    auto dec = binary_trie::decode_trie(hex("00 ff"));
    ASSERT_TRUE(dec.ok());
    EXPECT_TRUE(dec->empty());
}

TEST(SerialTrie, RoundTripKeepsStructureAndFigures) {
    Vector<TrieNode> roots;
    TrieNode a = node({3, 1});
    FunctionData da;
    da.count = 4;
    da.wall_total_us = 400;
    da.wall_min_us = 50;
    da.wall_max_us = 200;
    da.wall_avg_us = 100;  // never written
    da.cpu_total_us = 300;
    da.cpu_min_us = 40;
    da.cpu_max_us = 150;
    da.path_hash = 77;  // never written
    da.file_index = 2;  // only the file: the line comes back as 0
    da.meta.emplace("url", "https://example.test/é");
    da.fn_flags = 1;
    a.data = da;
    TrieNode b = node({2});  // no data
    // Five elements need a key length extension of 5 - 4 = 1. With the 40 leaves below, the parent
    // has 41 children and needs an extension of 41 - 31 = 10.
    TrieNode c = node({0, 0, 0, 0, 0});
    c.data = once(UINT64_MAX);
    c.data->allocated_bytes = 1ull << 40;
    b.children.push_back(std::move(c));
    for (uint64_t i = 0; i < 40; ++i) {
        TrieNode leaf = node({i + 10});
        leaf.data = once(i);
        b.children.push_back(std::move(leaf));
    }
    roots.push_back(std::move(a));
    roots.push_back(std::move(b));

    Vector<uint64_t> table{4, 3, 2, 1, 0};
    auto bytes = binary_trie::encode_trie(roots, table);
    auto dec = binary_trie::decode_trie(bytes);
    ASSERT_TRUE(dec.ok());

    Vector<Flat> expected = flatten(roots);
    for (Flat& f : expected) {
        // Decoding returns the written numbers, so expected keys are mapped once: {3, 1} becomes
        // {1, 3}.
        for (uint64_t& e : f.key) e = e < table.size() ? table[e] : e;
        if (f.data) {
            f.data->wall_avg_us = f.data->cpu_avg_us = f.data->path_hash = 0;
            // File and line are written together, so setting either brings both back, the unset
            // one as 0.
            if (f.data->file_index || f.data->line) {
                f.data->file_index = f.data->file_index.value_or(0);
                f.data->line = f.data->line.value_or(0);
            }
        }
    }
    EXPECT_EQ(flatten(dec.value()), expected);
}

TEST(SerialTrie, DecodeErrors) {
    struct Case {
        const char* bytes;
        Kind kind;
        const char* err_bytes;
    } cases[] = {
        {"", Kind::UnexpectedEnd, ""},
        {"01", Kind::UnexpectedEnd, ""},                      // no node
        {"01 80", Kind::UnexpectedEnd, ""},                   // inside the key
        {"01 80 00", Kind::UnexpectedEnd, ""},                // before the data block
        {"01 80 00 00 02 07", Kind::UnexpectedEnd, ""},       // inside the data block
        {"02 80 00 20 01", Kind::UnexpectedEnd, ""},          // second root missing
        {"01 04 05", Kind::UnexpectedEnd, ""},                // child missing
        {"01 80 00 28 05 01 01 61 03 62", Kind::UnexpectedEnd, ""},  // inside a meta value
        {"01 80 ff ff ff ff ff ff ff ff ff ff 01", Kind::VarintOverflow, ""},
        {"01 80 00 28 05 01 01 ff 01 61", Kind::InvalidUtf8, "ff"},
        {"01 80 00 28 05 01 01 61 02 c3 28", Kind::InvalidUtf8, "c3 28"},
        // counts far beyond the input: no reservation, just the end
        {"ff ff ff ff ff ff ff ff ff 01 80 00 20 01", Kind::UnexpectedEnd, ""},
        {"01 7c 00 ff ff ff ff ff ff ff ff ff 01", Kind::UnexpectedEnd, ""},
        {"01 03 ff ff ff ff ff ff ff ff ff 01 00", Kind::UnexpectedEnd, ""},
        {"01 80 00 28 05 ff ff ff ff ff ff ff ff ff 01 01 61", Kind::UnexpectedEnd, ""},
        {"01 80 00 28 05 01 ff ff ff ff ff ff ff ff ff 01 61", Kind::UnexpectedEnd, ""},
    };
    // Nine ff bytes and 01 are 2^64 - 1; added to 31 children, that no longer fits in 64 bits. Ten
    // ff bytes already run past the longest valid value and give VarintOverflow instead.
    for (const auto& c : cases) {
        auto r = binary_trie::decode_trie(hex(c.bytes));
        ASSERT_FALSE(r.ok()) << c.bytes;
        EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
        EXPECT_EQ(to_hex(r.error().bytes), c.err_bytes) << c.bytes;
    }
}

TEST(SerialTrie, DecoderReadsWhatTheFormatAllows) {
    // Flag bits 0x40 and 0x80 are ignored, trailing bytes too; a repeated meta
    // key keeps the later value; 32-bit fields keep their low 32 bits.
    auto r = binary_trie::decode_trie(hex("01 80 00 e8 05 02 01 61 01 78 01 61 01 79 ee"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const FunctionData& d = *r.value()[0].data;
    // The input holds no count; the compact form implies 1.
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.wall_max_us, 5u);
    EXPECT_EQ(d.meta.at("a"), "y");

    // The count is 1 + (0x10 << 28) = 2^32 + 1, and the function flags are 33 one bits, of which
    // 32 remain.
    auto wide = binary_trie::decode_trie(hex("01 80 00 10 81 80 80 80 10 00 00 00 ff ff ff ff 1f"));
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide.value()[0].data->count, 1u);  // 2^32 + 1 keeps its low 32 bits
    EXPECT_EQ(wide.value()[0].data->fn_flags, 0xffffffffu);

    const Vector<uint8_t> five = hex("05");
    binary_trie::Cursor cur{five, 0};
    auto v = binary_trie::read_varint(cur);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), 5u);
    EXPECT_EQ(cur.pos, 1u);
}

TEST(SerialTrie, FiftyThousandDeepPath) {
    constexpr size_t depth = 50000;
    Vector<TrieNode> roots;
    roots.push_back(node({0}));
    TrieNode* cur = &roots.back();
    for (size_t i = 1; i < depth; ++i) {
        cur->children.push_back(node({i % 7}));
        // Stays valid because each children vector gets just this one element and never grows
        // again.
        cur = &cur->children.back();
    }
    cur->data = once(123);

    auto bytes = binary_trie::encode_trie(roots, {});
    auto dec = binary_trie::decode_trie(bytes);
    ASSERT_TRUE(dec.ok());
    size_t n = 0;
    const TrieNode* p = &dec.value()[0];
    while (true) {
        EXPECT_EQ(p->key[0], n % 7);
        ++n;
        if (p->children.empty()) break;
        ASSERT_EQ(p->children.size(), 1u);
        p = &p->children[0];
    }
    EXPECT_EQ(n, depth);
    ASSERT_TRUE(p->data);
    EXPECT_EQ(p->data->wall_total_us, 123u);
    // Both trees are destroyed here, and moved and reassigned before that.
    TrieNode moved = std::move(dec.value()[0]);
    // Releases the decoded chain that `moved` held. One nested destructor call per level could use
    // up the stack at this depth.
    moved = std::move(roots[0]);
}

}  // namespace

// Everything decoding produces counts against the limit; without memory the
// decoder reports it instead of throwing.
TEST(SerialTrie, DecodeStopsAtItsLimit) {
    // One root with 200 children, each with a two-element key, a data block
    // and a metadata pair.
    Vector<TrieNode> roots;
    roots.push_back(node({1}));
    for (uint64_t i = 0; i < 200; ++i) {
        TrieNode child = node({i, i + 1});
        FunctionData d = once(i);
        d.meta.emplace(String("key"), String("value"));
        child.data = std::move(d);
        roots.back().children.push_back(std::move(child));
    }
    const Vector<uint8_t> bytes = binary_trie::encode_trie(roots, {});
    // The exact charge: 201 nodes, 1 + 200 * 2 key elements, and 200 pairs of two String objects
    // with 3 key bytes and 5 value bytes. One byte less must fail.
    const size_t whole = 201 * sizeof(TrieNode) + (1 + 400) * sizeof(uint64_t) +
                         200 * (2 * sizeof(String) + 3 + 5);
    auto fits = binary_trie::decode_trie(bytes, whole);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(flatten(fits.value()), flatten(roots));
    auto over = binary_trie::decode_trie(bytes, whole - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, Kind::LimitReached);

    // The steps take the cursor's budget.
    const Vector<uint8_t> text = hex("03 61 62 63");
    // Three characters cost sizeof(String) + 3, so the budget is one byte short although the input
    // is complete.
    binary_trie::Cursor cur{text, 0, sizeof(String) + 2};
    auto r = binary_trie::read_string(cur);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::LimitReached);

    // 2 MB of nodes with data blocks stand for far more memory than the
    // child may take: an error, never an exception.
    Vector<uint8_t> many;
    const size_t count = 1u << 19;
    for (uint64_t v = count; v; v >>= 7) many.push_back(v >= 0x80 ? (v & 0x7f) | 0x80 : v);
    for (size_t i = 0; i < count; ++i) {
        // One root in four bytes: data bit, key 0, compact flag, wall time 1. 2^19 of them make 2
        // MiB.
        const uint8_t leaf[] = {0x80, 0x00, 0x20, 0x01};
        many.insert(many.end(), leaf, leaf + 4);
    }
    // SIZE_MAX takes the decoder's own limit out of play, so memory has to run out first. Success
    // or another kind of error returns 3.
    const int rc = test::in_child_with_little_memory(64u << 20, [&] {
        auto big = binary_trie::decode_trie(many, SIZE_MAX);
        return !big.ok() && big.error().kind == Kind::OutOfMemory ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    auto limited = binary_trie::decode_trie(many);  // the default limit is far above this
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited->size(), count);
}

}  // namespace callvane
