// A node of a span's call-path prefix tree.
//
// Trees can be as deep as the PHP call stack, which the C stack does not
// bound, so nothing here recurses over depth: the destructor tears the subtree
// down with an explicit work list, and copying is not offered.
#pragma once

#include <cstdint>
#include <new>
#include <optional>

#include "common/alloc.h"
#include "structs/function_data.h"

namespace callvane {

struct TrieNode {
    Vector<uint64_t> key;          // glossary positions of one frame's name parts; never empty
    Vector<TrieNode> children;     // no two siblings have equal keys
    std::optional<FunctionData> data;  // present where an included call path ends

    TrieNode() = default;
    explicit TrieNode(Vector<uint64_t> k) noexcept : key(std::move(k)) {}
    TrieNode(TrieNode&&) noexcept = default;
    TrieNode& operator=(TrieNode&& other) noexcept {
        if (this != &other) {
            // Take the other node's parts first: it may live inside our own subtree.
            Vector<uint64_t> k = std::move(other.key);
            Vector<TrieNode> c = std::move(other.children);
            std::optional<FunctionData> d = std::move(other.data);
            release_children();
            key = std::move(k);
            children = std::move(c);
            data = std::move(d);
        }
        return *this;
    }
    TrieNode(const TrieNode&) = delete;
    TrieNode& operator=(const TrieNode&) = delete;
    ~TrieNode() { release_children(); }

    // Frees the whole subtree below this node without recursion.
    void release_children() noexcept;
};

// Keeps a list alive forever without touching the allocator: the last resort
// when the work list of a teardown cannot grow.
inline void leak_trie_list(Vector<TrieNode>&& list) noexcept {
    union Holder {
        Vector<TrieNode> v;
        Holder() {}
        ~Holder() {}
    } holder;
    new (&holder.v) Vector<TrieNode>(std::move(list));
}

// Frees a list of trees without recursion (the list is left empty). Every
// children list is moved onto a work list before its owner is destroyed, so a
// node destructor never finds grandchildren below it.
inline void release_trie_list(Vector<TrieNode>& list) noexcept {
    if (list.empty()) return;
    bool deep = false;
    for (const TrieNode& n : list) {
        if (!n.children.empty()) {
            deep = true;
            break;
        }
    }
    if (!deep) {
        Vector<TrieNode>().swap(list);
        return;
    }
    Vector<Vector<TrieNode>> pending;
    try {
        pending.reserve(16);
        pending.push_back(std::move(list));
    } catch (...) {
        leak_trie_list(std::move(list));
        return;
    }
    while (!pending.empty()) {
        Vector<TrieNode> current = std::move(pending.back());
        pending.pop_back();
        for (TrieNode& n : current) {
            if (n.children.empty()) continue;
            try {
                pending.push_back(std::move(n.children));
            } catch (...) {
                leak_trie_list(std::move(n.children));
            }
        }
        // `current` goes here; none of its nodes has children any more.
    }
}

inline void TrieNode::release_children() noexcept { release_trie_list(children); }

// Key order of sibling lists: element-wise as unsigned 64-bit numbers, a
// prefix before the longer key.
inline bool key_less(const Vector<uint64_t>& a, const Vector<uint64_t>& b) noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
}

}  // namespace callvane
