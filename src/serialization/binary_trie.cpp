/*
 * Turns a tree of nodes into a byte string and back, each direction driven by an explicit stack so
 * that tree depth uses no call stack. Encoding walks sibling lists in pre-order, writing each
 * node's head before its subtree; decoding reads the heads in the same order and hangs each node
 * under the list on top of its stack. The readers share a Cursor whose position and budget advance
 * together through nested calls. Internal readers report failure through an error value, and the
 * public decoders turn exceptions into OutOfMemory. Writer and reader must agree on field order,
 * since nothing but the flag and header bits says what comes next.
 */
#include "serialization/binary_trie.h"

#include <algorithm>

#include "common/utf8.h"
#include "serialization/leb128.h"

namespace callvane::binary_trie {

namespace {

using Kind = TrieDecodeError::Kind;

void write_node_head(Vector<uint8_t>& out, const TrieNode& node, std::span<const uint64_t> table,
                     Vector<const FunctionMeta::value_type*>& meta_scratch);

// The sort makes equal maps give equal bytes, whatever order the container iterates in. Only
// pointers to the entries are sorted, so no text is copied, and they are used only within this
// call; `scratch` is passed in to reuse its storage across nodes.
void write_meta(Vector<uint8_t>& out, const FunctionMeta& meta, Vector<const FunctionMeta::value_type*>& scratch) {
    scratch.clear();
    for (const auto& kv : meta) scratch.push_back(&kv);
    // Keys are distinct: byte order (unsigned) decides alone.
    std::sort(scratch.begin(), scratch.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    leb128::write(out, scratch.size());
    for (const auto* kv : scratch) {
        leb128::write(out, kv->first.size());
        out.insert(out.end(), kv->first.begin(), kv->first.end());
        leb128::write(out, kv->second.size());
        out.insert(out.end(), kv->second.begin(), kv->second.end());
    }
}

void write_data(Vector<uint8_t>& out, const FunctionData& d, Vector<const FunctionMeta::value_type*>& scratch) {
    // A group whose fields are all zero is left out, and the decoder then leaves those fields at
    // their defaults. One nonzero field is enough to write the whole group.
    const bool cpu = d.cpu_total_us != 0 || d.cpu_min_us != 0 || d.cpu_max_us != 0;
    const bool mem = d.allocated_bytes != 0 || d.current_bytes != 0 || d.allocation_count != 0 ||
                     d.peak_bytes != 0 || d.freed_bytes != 0;
    // One present half is enough for the block, and the absent half goes out as 0: a line of 12
    // with no file index is written as 0, 12 and decodes with file index 0.
    const bool loc = d.file_index.has_value() || d.line.has_value();
    const bool meta = !d.meta.empty();
    const bool fnf = d.fn_flags != 0;
    // With a single call whose total, min and max agree, one number stands for all of them and the
    // count is implied. A count of 1 with wall times 120/120/120 and nothing else takes two bytes,
    // 0x20 0x78, instead of the five of the long form. CPU times, if written, must agree in the
    // same way, because the one flag governs both groups.
    const bool compact = d.count == 1 && d.wall_total_us == d.wall_min_us && d.wall_total_us == d.wall_max_us &&
                         (!cpu || (d.cpu_total_us == d.cpu_min_us && d.cpu_total_us == d.cpu_max_us));
    uint8_t flags = static_cast<uint8_t>((cpu ? FLAG_CPU : 0) | (mem ? FLAG_MEMORY : 0) | (loc ? FLAG_LOCATION : 0) |
                                         (meta ? FLAG_META : 0) | (fnf ? FLAG_FN_FLAGS : 0) |
                                         (compact ? FLAG_COMPACT : 0));
    out.push_back(flags);
    if (compact) {
        leb128::write(out, d.wall_total_us);
    } else {
        leb128::write(out, d.count);
        leb128::write(out, d.wall_total_us);
        leb128::write(out, d.wall_min_us);
        leb128::write(out, d.wall_max_us);
    }
    if (cpu) {
        leb128::write(out, d.cpu_total_us);
        if (!compact) {
            leb128::write(out, d.cpu_min_us);
            leb128::write(out, d.cpu_max_us);
        }
    }
    if (mem) {
        leb128::write(out, d.allocated_bytes);
        leb128::write(out, d.current_bytes);
        leb128::write(out, d.allocation_count);
        leb128::write(out, d.peak_bytes);
        leb128::write(out, d.freed_bytes);
    }
    if (loc) {
        leb128::write(out, d.file_index.value_or(0));
        leb128::write(out, d.line.value_or(0));
    }
    if (meta) write_meta(out, d.meta, scratch);
    // Function flags come last, after the metadata, and read_function_data relies on that order.
    if (fnf) leb128::write(out, d.fn_flags);
}

// Everything of a node that precedes its children.
void write_node_head(Vector<uint8_t>& out, const TrieNode& node, std::span<const uint64_t> table,
                     Vector<const FunctionMeta::value_type*>& meta_scratch) {
    const size_t klen = node.key.size();
    const size_t nchild = node.children.size();
    // A key is never empty; should one be, it is written as the single element
    // 0 so that the string stays readable.
    const size_t kbits = klen == 0 ? 0 : (klen >= 4 ? 3 : klen - 1);
    // 31 is an escape value, not a count: 30 children fit in the header, 31 are written as 31 plus
    // an extension of 0, and 40 as 31 plus 9.
    const size_t cbits = nchild >= 31 ? 31 : nchild;
    // For example, two key elements, three children and a data block give 1 | 3 << 2 | 0x80 =
    // 0x8D.
    out.push_back(static_cast<uint8_t>(kbits | (cbits << 2) | (node.data ? 0x80 : 0)));
    if (klen >= 4) leb128::write(out, klen - 4);
    if (klen == 0) {
        // The placeholder bypasses `table`, and the node decodes with the one-element key {0}.
        out.push_back(0);
    } else {
        // With a table of {5, 9}, element 1 is written as 9, while element 2 lies outside and
        // stays 2. An empty table therefore leaves every key as it is.
        for (uint64_t e : node.key) leb128::write(out, e < table.size() ? table[e] : e);
    }
    if (nchild >= 31) leb128::write(out, nchild - 31);
    if (node.data) write_data(out, *node.data, meta_scratch);
}

// Pre-order over the lists [first, last) and all their subtrees.
void write_nodes(Vector<uint8_t>& out, const TrieNode* first, const TrieNode* last, std::span<const uint64_t> table) {
    struct Frame {
        const TrieNode* it;
        const TrieNode* end;
    };
    Vector<Frame> stack;
    Vector<const FunctionMeta::value_type*> meta_scratch;
    stack.push_back({first, last});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.it == top.end) {
            stack.pop_back();
            continue;
        }
        // The iterator moves on before the children are pushed, so this frame resumes at the next
        // sibling. The push may also reallocate the stack, after which `top` must not be used;
        // `node` refers to the tree itself and stays valid.
        const TrieNode& node = *top.it++;
        write_node_head(out, node, table, meta_scratch);
        if (!node.children.empty()) {
            const TrieNode* b = node.children.data();
            stack.push_back({b, b + node.children.size()});
        }
    }
}

// Meant for failed reads only: every status other than Overflow, Ok included, would come out as
// UnexpectedEnd.
TrieDecodeError varint_error(leb128::ReadStatus st) {
    return TrieDecodeError{st == leb128::ReadStatus::Overflow ? Kind::VarintOverflow : Kind::UnexpectedEnd, {}};
}

// Takes `n` bytes from the cursor's budget, or returns false and sets `err`.
bool spend(Cursor& c, size_t n, std::optional<TrieDecodeError>& err) {
    // Comparing before subtracting keeps the unsigned budget from wrapping around to a huge value.
    // A refused request leaves the budget unchanged.
    if (n > c.budget) {
        err = TrieDecodeError{Kind::LimitReached, {}};
        return false;
    }
    c.budget -= n;
    return true;
}

Decoded<FunctionData> read_function_data(Cursor& c);

// Reads a varint into `out`, or returns false and sets `err`.
bool next(Cursor& c, uint64_t& out, std::optional<TrieDecodeError>& err) {
    auto st = leb128::read(c.bytes, c.pos, out);
    if (st == leb128::ReadStatus::Ok) return true;
    err = varint_error(st);
    return false;
}

// One node without its children; `nchildren` receives the child count.
bool read_node_head(Cursor& c, TrieNode& node, uint64_t& nchildren, std::optional<TrieDecodeError>& err) {
    if (c.pos >= c.bytes.size()) {
        err = TrieDecodeError{Kind::UnexpectedEnd, {}};
        return false;
    }
    const uint8_t header = c.bytes[c.pos++];
    // Each node uses up at least its header byte and this charge, so an exaggerated child count
    // ends in UnexpectedEnd or LimitReached instead of a long loop.
    if (!spend(c, sizeof(TrieNode), err)) return false;
    uint64_t klen = (header & 0x03) + 1u;
    if ((header & 0x03) == 3) {
        uint64_t ext;
        if (!next(c, ext, err)) return false;
        // Saturating: a length that large runs out of input below anyway.
        klen = ext > UINT64_MAX - 4 ? UINT64_MAX : ext + 4;
    }
    for (uint64_t i = 0; i < klen; ++i) {
        uint64_t e;
        if (!next(c, e, err) || !spend(c, sizeof(uint64_t), err)) return false;
        node.key.push_back(e);
    }
    // The mask also removes the data flag, which the shift has moved to bit 5.
    nchildren = (header >> 2) & 0x1f;
    if (nchildren == 31) {
        uint64_t ext;
        if (!next(c, ext, err)) return false;
        // The unsigned sum is smaller than `ext` only when it wrapped, as with UINT64_MAX - 30,
        // whose sum is 0. Without saturation such a count would pass for a small one and the
        // children would be read as something else.
        nchildren = ext + 31 < ext ? UINT64_MAX : ext + 31;
    }
    if (header & 0x80) {
        auto d = read_function_data(c);
        if (!d) {
            err = std::move(d.error());
            return false;
        }
        node.data = std::move(d.value());
    }
    return true;
}

// Decodes `count` nodes with their subtrees into `out`, without recursion.
std::optional<TrieDecodeError> decode_nodes(Cursor& c, uint64_t count, Vector<TrieNode>& out) {
    struct Frame {
        Vector<TrieNode>* list;  // the list being filled
        uint64_t remaining;
    };
    // A frame's list is the children list of the last node of the frame below;
    // that lower list gets no new node until the frame above is done, so the
    // pointer stays valid.
    Vector<Frame> stack;
    std::optional<TrieDecodeError> err;
    stack.push_back({&out, count});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.remaining == 0) {
            stack.pop_back();
            continue;
        }
        // Counted down before the push below, which may reallocate the stack and leave `top`
        // dangling.
        --top.remaining;
        TrieNode node;
        uint64_t nchildren = 0;
        if (!read_node_head(c, node, nchildren, err)) return err;
        Vector<TrieNode>* list = top.list;
        // The node goes into its final list before its children are read, so the new frame points
        // at the stored children list and not at that of the local variable.
        list->push_back(std::move(node));
        if (nchildren > 0) stack.push_back({&list->back().children, nchildren});
    }
    return std::nullopt;
}

}  // namespace

Vector<uint8_t> encode_trie(const Vector<TrieNode>& roots, std::span<const uint64_t> table) {
    Vector<uint8_t> out;
    // Only a starting guess based on the number of roots; the buffer grows as subtrees need it.
    out.reserve(32 * roots.size() + 32);
    leb128::write(out, roots.size());
    write_nodes(out, roots.data(), roots.data() + roots.size(), table);
    return out;
}

void encode_node(Vector<uint8_t>& out, const TrieNode& node, std::span<const uint64_t> table) {
    // A single object counts as an array of one, so `&node + 1` is a valid end pointer. Siblings
    // of the node are not written.
    write_nodes(out, &node, &node + 1, table);
}

void encode_function_data(Vector<uint8_t>& out, const FunctionData& data) {
    Vector<const FunctionMeta::value_type*> scratch;
    write_data(out, data, scratch);
}

// Spends no budget, since a plain number takes no memory in the result.
Decoded<uint64_t> read_varint(Cursor& c) noexcept {
    uint64_t v = 0;
    auto st = leb128::read(c.bytes, c.pos, v);
    if (st != leb128::ReadStatus::Ok) return varint_error(st);
    return v;
}

namespace {

Decoded<String> read_text(Cursor& c) {
    uint64_t len = 0;
    auto st = leb128::read(c.bytes, c.pos, len);
    if (st != leb128::ReadStatus::Ok) return varint_error(st);
    // Comparing with the bytes left, instead of adding `len` to the position, cannot overflow for
    // a huge `len`. It must come before the pointer range and the allocation below, which both
    // rely on `len` bytes being there.
    if (len > c.bytes.size() - c.pos) return TrieDecodeError{Kind::UnexpectedEnd, {}};
    std::optional<TrieDecodeError> err;
    if (!spend(c, sizeof(String) + static_cast<size_t>(len), err)) return std::move(*err);
    const auto* p = c.bytes.data() + c.pos;
    // The position moves past the text before the UTF-8 check, so after InvalidUtf8 the cursor
    // stands behind the rejected bytes.
    c.pos += len;
    std::string_view text(reinterpret_cast<const char*>(p), len);
    if (!utf8::is_valid(text)) return TrieDecodeError{Kind::InvalidUtf8, Vector<uint8_t>(p, p + len)};
    return to_string(text);
}

TrieDecodeError out_of_memory() noexcept { return TrieDecodeError{Kind::OutOfMemory, {}}; }

Decoded<FunctionData> read_function_data(Cursor& c) {
    if (c.pos >= c.bytes.size()) return TrieDecodeError{Kind::UnexpectedEnd, {}};
    const uint8_t flags = c.bytes[c.pos++];
    std::optional<TrieDecodeError> err;
    FunctionData d;  // counted with its node
    uint64_t v = 0;
    // Whenever this returns false, `err` has been set, which is what makes the `*err` in the
    // branches below valid.
    auto rd = [&](uint64_t& dst) { return next(c, dst, err); };
    if (flags & FLAG_COMPACT) {
        if (!rd(v)) return std::move(*err);
        d.count = 1;
        // The one stored number refills all three fields, undoing what write_data left out; the
        // CPU times below work the same way.
        d.wall_total_us = d.wall_min_us = d.wall_max_us = v;
        if (flags & FLAG_CPU) {
            if (!rd(v)) return std::move(*err);
            d.cpu_total_us = d.cpu_min_us = d.cpu_max_us = v;
        }
    } else {
        if (!rd(v)) return std::move(*err);
        d.count = static_cast<uint32_t>(v);
        if (!rd(d.wall_total_us) || !rd(d.wall_min_us) || !rd(d.wall_max_us)) return std::move(*err);
        if (flags & FLAG_CPU) {
            if (!rd(d.cpu_total_us) || !rd(d.cpu_min_us) || !rd(d.cpu_max_us)) return std::move(*err);
        }
    }
    if (flags & FLAG_MEMORY) {
        if (!rd(d.allocated_bytes) || !rd(d.current_bytes) || !rd(d.allocation_count) || !rd(d.peak_bytes) ||
            !rd(d.freed_bytes))
            return std::move(*err);
    }
    if (flags & FLAG_LOCATION) {
        uint64_t file = 0, line = 0;
        if (!rd(file) || !rd(line)) return std::move(*err);
        d.file_index = static_cast<uint32_t>(file);
        d.line = static_cast<uint32_t>(line);
    }
    if (flags & FLAG_META) {
        uint64_t pairs = 0;
        if (!rd(pairs)) return std::move(*err);
        // Each pair takes at least its two length bytes from the input, so a pair count larger
        // than the data ends with an error.
        for (uint64_t i = 0; i < pairs; ++i) {
            auto key = read_text(c);
            if (!key) return std::move(key.error());
            auto value = read_text(c);
            if (!value) return std::move(value.error());
            // Keys need not arrive sorted, and for a repeated key the last value wins, though the
            // budget has been charged for every occurrence.
            d.meta.insert_or_assign(std::move(key.value()), std::move(value.value()));
        }
    }
    if (flags & FLAG_FN_FLAGS) {
        if (!rd(v)) return std::move(*err);
        d.fn_flags = static_cast<uint32_t>(v);
    }
    return d;
}

}  // namespace

// The catch is needed because an exception leaving a noexcept function would end the program; here
// any exception is reported as OutOfMemory.
Decoded<String> read_string(Cursor& c) noexcept {
    try {
        return read_text(c);
    } catch (...) {
        return out_of_memory();
    }
}

Decoded<FunctionData> decode_function_data(Cursor& c) noexcept {
    try {
        return read_function_data(c);
    } catch (...) {
        return out_of_memory();
    }
}

// A partly built tree is released on the way out, also after a failed
// allocation (its teardown never throws).
Decoded<TrieNode> decode_node(Cursor& c) noexcept {
    try {
        Vector<TrieNode> one;
        // Success means exactly one node was stored, so front() below is valid. The cursor then
        // stands right after the subtree, and what it spent stays spent for later calls on the
        // same cursor.
        if (auto err = decode_nodes(c, 1, one)) return std::move(*err);
        return std::move(one.front());
    } catch (...) {
        return out_of_memory();
    }
}

Decoded<Vector<TrieNode>> decode_trie(std::span<const uint8_t> bytes, size_t limit) noexcept {
    try {
        // Each call starts with the full `limit` as its budget, shared by all roots of the tree.
        Cursor c{bytes, 0, limit};
        uint64_t count = 0;
        auto st = leb128::read(bytes, c.pos, count);
        if (st != leb128::ReadStatus::Ok) return varint_error(st);
        Vector<TrieNode> roots;
        if (auto err = decode_nodes(c, count, roots)) return std::move(*err);
        return roots;
    } catch (...) {
        return out_of_memory();
    }
}

}  // namespace callvane::binary_trie
