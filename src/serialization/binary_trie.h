// Call-tree encoding: one span's prefix tree as a compact byte string.
//
//   root count (LEB128), then every root with its subtree, pre-order.
//   node: header byte
//           bits 0-1  key length - 1 (3: length >= 4, LEB128 length - 4 follows)
//           bits 2-6  child count (31: count >= 31, LEB128 count - 31 follows the key)
//           bit 7     a data block follows
//         key elements (LEB128 each, positions in the written glossary)
//         [child count extension] [data block] children
//   data block: flag byte, then the fields it announces (see encode_function_data).
//
// All numbers are unsigned LEB128. Nothing here recurses over tree depth.
#pragma once

#include <cstdint>
#include <span>

#include "common/alloc.h"
#include "serialization/decode_result.h"
#include "structs/function_data.h"
#include "structs/trie.h"

namespace callvane {

struct TrieDecodeError {
    enum class Kind {
        UnexpectedEnd,   // input ends inside a value
        VarintOverflow,  // a LEB128 value runs past 10 bytes
        InvalidUtf8,     // a metadata key or value is not UTF-8 (its bytes in `bytes`)
        LimitReached,    // the tree would take more than the decoder's limit
        OutOfMemory,     // memory for the tree could not be had
    };
    Kind kind;
    Vector<uint8_t> bytes;

    bool operator==(const TrieDecodeError&) const = default;
};

namespace binary_trie {

// Flag bits of a data block.
inline constexpr uint8_t FLAG_CPU = 0x01;
inline constexpr uint8_t FLAG_MEMORY = 0x02;
inline constexpr uint8_t FLAG_LOCATION = 0x04;
inline constexpr uint8_t FLAG_META = 0x08;
inline constexpr uint8_t FLAG_FN_FLAGS = 0x10;
inline constexpr uint8_t FLAG_COMPACT = 0x20;

// One span's root list; `table` maps compressor glossary positions to written
// positions (an element outside it is written unchanged).
Vector<uint8_t> encode_trie(const Vector<TrieNode>& roots, std::span<const uint64_t> table);
// Appends one node with its whole subtree.
void encode_node(Vector<uint8_t>& out, const TrieNode& node, std::span<const uint64_t> table);
// Appends one data block.
void encode_function_data(Vector<uint8_t>& out, const FunctionData& data);

// Decoding: key elements come back as written; averages and path_hash stay 0;
// a location block makes both file_index and line present. Counts read from
// the input are never used to reserve memory, and no read goes past the end.
//
// What decoding produces is counted against a limit, in bytes: a node counts
// sizeof(TrieNode) (its data block included) and 8 per key element, a
// metadata text sizeof(String) and its length. Past the limit decoding ends
// with LimitReached, and when memory cannot be had with OutOfMemory; nothing
// throws.
inline constexpr size_t DEFAULT_DECODE_LIMIT = size_t{256} << 20;

struct Cursor {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    size_t budget = DEFAULT_DECODE_LIMIT;  // bytes the decoder may still produce
};

template <class T>
using Decoded = DecodeResult<T, TrieDecodeError>;

Decoded<Vector<TrieNode>> decode_trie(std::span<const uint8_t> bytes, size_t limit = DEFAULT_DECODE_LIMIT) noexcept;
Decoded<TrieNode> decode_node(Cursor& cursor) noexcept;
Decoded<FunctionData> decode_function_data(Cursor& cursor) noexcept;
Decoded<String> read_string(Cursor& cursor) noexcept;
Decoded<uint64_t> read_varint(Cursor& cursor) noexcept;

}  // namespace binary_trie
}  // namespace callvane
