#include "serialization/trie_compressor.h"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace callvane {

namespace {

constexpr uint64_t NOT_RECORDED = UINT64_MAX;

bool key_less_span(std::span<const uint64_t> a, std::span<const uint64_t> b) noexcept {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
}

bool key_equal_span(std::span<const uint64_t> a, std::span<const uint64_t> b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A text by its address and length (valid while the caller's texts live).
struct ViewId {
    const char* data;
    size_t size;
    bool operator==(const ViewId&) const = default;
};
struct ViewIdHash {
    size_t operator()(const ViewId& v) const noexcept {
        return static_cast<size_t>(mix64(reinterpret_cast<uintptr_t>(v.data) ^ (static_cast<uint64_t>(v.size) << 48)));
    }
};

// Open-addressing table from a small key to a 32-bit value, for the lookups
// made once per frame: no allocation per entry, one probe in the usual case.
template <class Key, class Hash>
class FlatTable {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    uint32_t find(const Key& k) const noexcept {
        if (slots_.empty()) return NONE;
        const size_t mask = slots_.size() - 1;
        for (size_t i = Hash()(k) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.value == NONE) return NONE;
            if (s.key == k) return s.value;
        }
    }

    // `k` must not be present yet.
    void insert(const Key& k, uint32_t value) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        place(k, value);
        ++used_;
    }

private:
    struct Slot {
        Key key{};
        uint32_t value = NONE;
    };

    void place(const Key& k, uint32_t value) noexcept {
        const size_t mask = slots_.size() - 1;
        size_t i = Hash()(k) & mask;
        while (slots_[i].value != NONE) i = (i + 1) & mask;
        slots_[i].key = k;
        slots_[i].value = value;
    }

    void grow() {
        Vector<Slot> old = std::move(slots_);
        slots_ = Vector<Slot>(old.empty() ? 256 : old.size() * 2);
        for (const Slot& s : old) {
            if (s.value != NONE) place(s.key, s.value);
        }
    }

    Vector<Slot> slots_;
    size_t used_ = 0;
};

FunctionData make_function_data(const AggregateInput& a) {
    FunctionData d;
    d.line = a.line;
    for (const auto& [k, v] : a.meta) d.meta.insert_or_assign(to_string(k), to_string(v));
    const uint64_t divisor = a.count == 0 ? 1 : a.count;
    d.wall_total_us = a.wall_total_ns / 1000;
    d.wall_avg_us = (a.wall_total_ns / divisor) / 1000;
    d.wall_min_us = a.wall_min_ns == NOT_RECORDED ? 0 : a.wall_min_ns / 1000;
    d.wall_max_us = a.wall_max_ns / 1000;
    d.cpu_total_us = a.cpu_total_ns / 1000;
    d.cpu_avg_us = (a.cpu_total_ns / divisor) / 1000;
    d.cpu_min_us = a.cpu_min_ns == NOT_RECORDED ? 0 : a.cpu_min_ns / 1000;
    d.cpu_max_us = a.cpu_max_ns / 1000;
    d.allocated_bytes = a.allocated_bytes;
    d.current_bytes = a.current_bytes;
    d.allocation_count = a.allocation_count;
    d.peak_bytes = a.peak_bytes;
    d.freed_bytes = a.freed_bytes;
    d.path_hash = a.agg_key;
    d.count = a.count > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(a.count);
    d.fn_flags = a.fn_flags;
    return d;
}

}  // namespace

TrieCompressor::TrieCompressor() {
    glossary_.reserve(2000);
    files_.reserve(256);
}

TrieCompressor::TrieCompressor(uint64_t threshold_us) : TrieCompressor() { threshold_us_ = threshold_us; }

TrieCompressor::~TrieCompressor() = default;

uint64_t TrieCompressor::threshold() noexcept {
    if (!threshold_us_) threshold_us_ = trie_compressor::calltree_threshold();
    return *threshold_us_;
}

uint64_t TrieCompressor::intern_part(std::string_view part) {
    auto it = glossary_lookup_.find(part);
    if (it != glossary_lookup_.end()) return it->second;
    uint64_t pos = glossary_.size();
    glossary_.emplace_back(part);
    glossary_lookup_.emplace(to_string(part), pos);
    return pos;
}

uint32_t TrieCompressor::intern_file(std::string_view file) {
    auto it = file_lookup_.find(file);
    if (it != file_lookup_.end()) return it->second;
    uint32_t pos = static_cast<uint32_t>(files_.size());
    files_.push_back(to_string(file));
    file_lookup_.emplace(to_string(file), pos);
    return pos;
}

std::optional<uint64_t> TrieCompressor::glossary_position(std::string_view text) const {
    auto it = glossary_lookup_.find(text);
    if (it == glossary_lookup_.end()) return std::nullopt;
    return it->second;
}

// Per-call state of add_to_trie: every distinct frame name of the call gets
// a small id, and the key of each frame id is kept in `pool_`.
class TrieCompressor::FrameKeys {
public:
    explicit FrameKeys(TrieCompressor& owner) : owner_(owner) {}

    // Frame names usually share storage (they come from one name pool), so a
    // lookup by address and length comes first: the same bytes at the same
    // place are the same text. The text lookup catches equal names stored
    // apart. First sight splits the name and interns its parts in order.
    uint32_t id_of(std::string_view frame) {
        const ViewId vid{frame.data(), frame.size()};
        if (uint32_t hit = by_address_.find(vid); hit != FlatTable<ViewId, ViewIdHash>::NONE) return hit;
        uint32_t id;
        if (auto same = by_text_.find(frame); same != by_text_.end()) {
            id = same->second;
        } else {
            id = static_cast<uint32_t>(ranges_.size());
            Range r{static_cast<uint32_t>(pool_.size()), 0};
            trie_compressor::for_each_name_part(frame, [&](std::string_view part) {
                pool_.push_back(owner_.intern_part(part));
            });
            r.length = static_cast<uint32_t>(pool_.size() - r.offset);
            ranges_.push_back(r);
            by_text_.emplace(frame, id);
        }
        by_address_.insert(vid, id);
        return id;
    }

    uint32_t frame_count() const noexcept { return static_cast<uint32_t>(ranges_.size()); }

    std::span<const uint64_t> key(uint32_t id) const {
        const Range& r = ranges_[id];
        return {pool_.data() + r.offset, r.length};
    }

    uint32_t file_index(std::string_view file) {
        const ViewId vid{file.data(), file.size()};
        if (uint32_t hit = files_by_address_.find(vid); hit != FlatTable<ViewId, ViewIdHash>::NONE) return hit;
        const uint32_t index = owner_.intern_file(file);
        files_by_address_.insert(vid, index);
        return index;
    }

private:
    struct Range {
        uint32_t offset, length;
    };
    TrieCompressor& owner_;
    FlatTable<ViewId, ViewIdHash> by_address_;
    HashMap<std::string_view, uint32_t, SeededStrHash, StrEq> by_text_;
    FlatTable<ViewId, ViewIdHash> files_by_address_;
    Vector<Range> ranges_;
    Vector<uint64_t> pool_;
};

namespace {

// A span's tree while it is being built: flat nodes that refer to their
// parent, found through the identity of their whole path. A path is
// identified by a 128-bit digest of its frame ids, so that the parent of a
// new path is usually one table lookup away instead of one search per level.
// (Two different paths would have to share a digest to share a node; for a
// few million paths the chance of that is below 1e-25.)
class TreeBuilder {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    struct Node {
        uint32_t frame;   // frame id (its key)
        uint32_t parent;  // NONE for a root
        uint32_t data = NONE;  // aggregate whose figures the node carries
        uint32_t children = 0;
    };

    bool empty() const noexcept { return nodes_.empty(); }

    // Adds one path of frame ids; the node where it ends carries `aggregate`.
    void add_path(std::span<const uint32_t> frames, uint32_t aggregate) {
        const size_t d = frames.size();
        digests_.resize(d);
        uint64_t a = 0x243f6a8885a308d3ULL, b = 0x13198a2e03707344ULL;
        for (size_t i = 0; i < d; ++i) {
            const uint64_t f = frames[i];
            a = mix64(a ^ (f + 0x9e3779b97f4a7c15ULL));
            b = mum64(b ^ (f * 0xc2b2ae3d27d4eb4fULL + i), 0xa0761d6478bd642fULL) + a;
            digests_[i] = {a, b};
        }
        // The deepest prefix that already has a node.
        size_t have = d;
        uint32_t node = NONE;
        while (have > 0) {
            uint32_t found = find(digests_[have - 1]);
            if (found != NONE) {
                node = found;
                break;
            }
            --have;
        }
        for (size_t i = have; i < d; ++i) {
            const uint32_t id = static_cast<uint32_t>(nodes_.size());
            nodes_.push_back(Node{frames[i], node});
            if (node != NONE) ++nodes_[node].children;
            insert(digests_[i], id);
            node = id;
        }
        nodes_[node].data = aggregate;  // the last aggregate of a path wins
    }

    // The node of frame `frame` below node `parent` (NONE: a root), made
    // when absent.
    uint32_t child(uint32_t parent, uint32_t frame) {
        const uint64_t k = (static_cast<uint64_t>(parent) << 32) | frame;
        uint32_t found = children_.find(k);
        if (found != NONE) return found;
        const uint32_t id = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(Node{frame, parent});
        if (parent != NONE) ++nodes_[parent].children;
        children_.insert(k, id);
        return id;
    }

    void set_data(uint32_t node, uint32_t aggregate) noexcept { nodes_[node].data = aggregate; }

    const Vector<Node>& nodes() const noexcept { return nodes_; }

private:
    struct Digest {
        uint64_t a = 0, b = 0;
        bool operator==(const Digest&) const = default;
    };
    struct DigestHash {
        size_t operator()(const Digest& d) const noexcept { return static_cast<size_t>(d.a); }
    };

    uint32_t find(const Digest& k) const noexcept { return paths_.find(k); }
    void insert(const Digest& k, uint32_t value) { paths_.insert(k, value); }

    struct U64Hash {
        size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(mix64(v)); }
    };

    Vector<Node> nodes_;
    FlatTable<Digest, DigestHash> paths_;
    FlatTable<uint64_t, U64Hash> children_;  // (parent node, frame) -> node, for linked paths
    Vector<Digest> digests_;  // scratch
};

}  // namespace

void TrieCompressor::add_to_trie(std::string_view span_name, const Vector<AggregateInput>& aggregates) {
    if (aggregates.empty()) return;

    FrameKeys keys(*this);
    Vector<uint32_t> frame_ids;
    auto own_frame = [&](const AggregateInput& a) {
        if (a.frames.empty()) return keys.id_of(a.linked ? a.own : std::string_view());
        return keys.id_of(a.frames.front());
    };
    auto frames_of = [&](const AggregateInput& a) {
        frame_ids.clear();
        if (a.linked) {
            // Walk up the parent links, then read the path outermost first.
            for (const AggregateInput* p = &a;;) {
                frame_ids.push_back(own_frame(*p));
                if (p->parent == AggregateInput::NO_PARENT || p->parent >= aggregates.size()) break;
                p = &aggregates[p->parent];
                if (frame_ids.size() > aggregates.size()) break;  // a cycle: not a path
            }
            std::reverse(frame_ids.begin(), frame_ids.end());
        } else if (a.frames.empty()) {
            frame_ids.push_back(keys.id_of(std::string_view()));  // one frame with the empty name
        } else {
            for (std::string_view f : a.frames) frame_ids.push_back(keys.id_of(f));
        }
    };
    auto data_of = [&](const AggregateInput& a, std::optional<uint32_t> file) {
        FunctionData d = make_function_data(a);
        d.file_index = file;
        return d;
    };

    if (auto existing = span_roots_.find(span_name); existing != span_roots_.end()) {
        // A second call for a span that already has a tree: merge path by path.
        for (const AggregateInput& a : aggregates) {
            if (below_threshold(a.wall_total_ns)) {
                ++skipped_paths_;
                continue;
            }
            std::optional<uint32_t> file;
            if (a.file) file = keys.file_index(*a.file);
            frames_of(a);
            merge_path(existing->second, keys, frame_ids, data_of(a, file));
        }
        return;
    }

    // Visit in list order: left-out paths are counted, files and name parts
    // interned in order of first sight.
    TreeBuilder tree;
    Vector<std::optional<uint32_t>> files(aggregates.size());
    // Linked aggregates: the node of every aggregate is found once, from the
    // node of its parent, so a path costs one step whatever its depth. The
    // nodes of a path are made outermost first, which interns its name parts
    // in the order of a walk along the path.
    Vector<uint32_t> node_of;
    Vector<uint32_t> chain;
    auto linked_node = [&](uint32_t start) {
        if (node_of.empty()) node_of.assign(aggregates.size(), TreeBuilder::NONE);
        chain.clear();
        uint32_t at = start;
        uint32_t node = TreeBuilder::NONE;
        while (true) {
            if (node_of[at] != TreeBuilder::NONE) {
                node = node_of[at];
                break;
            }
            chain.push_back(at);
            const uint32_t up = aggregates[at].parent;
            if (up == AggregateInput::NO_PARENT || up >= aggregates.size() || chain.size() > aggregates.size()) break;
            at = up;
        }
        for (size_t k = chain.size(); k-- > 0;) {
            node = tree.child(node, own_frame(aggregates[chain[k]]));
            node_of[chain[k]] = node;
        }
        return node;
    };
    for (size_t i = 0; i < aggregates.size(); ++i) {
        const AggregateInput& a = aggregates[i];
        if (below_threshold(a.wall_total_ns)) {
            ++skipped_paths_;
            continue;
        }
        if (a.file) files[i] = keys.file_index(*a.file);
        if (a.linked) {
            tree.set_data(linked_node(static_cast<uint32_t>(i)), static_cast<uint32_t>(i));  // the last one wins
        } else {
            frames_of(a);
            tree.add_path(frame_ids, static_cast<uint32_t>(i));
        }
    }
    if (tree.empty()) return;  // every path left out: no tree for this span

    // Turn the flat nodes into TrieNodes, top-down, every node constructed
    // in its final place. Siblings are ordered by key; distinct frames have
    // distinct keys (a name is its parts joined with "::"), so a rank of the
    // frames by key orders every list.
    const auto& flat = tree.nodes();
    const size_t n = flat.size();
    const uint32_t nframes = keys.frame_count();
    Vector<uint32_t> rank(nframes);
    {
        Vector<uint32_t> by_key(nframes);
        for (uint32_t f = 0; f < nframes; ++f) by_key[f] = f;
        std::sort(by_key.begin(), by_key.end(),
                  [&](uint32_t x, uint32_t y) { return key_less_span(keys.key(x), keys.key(y)); });
        for (uint32_t j = 0; j < nframes; ++j) rank[by_key[j]] = j;
    }
    // Child lists: list `p` holds the children of node p, list `n` the roots.
    Vector<uint32_t> first(n + 2, 0);
    for (size_t i = 0; i < n; ++i) ++first[(flat[i].parent == TreeBuilder::NONE ? n : flat[i].parent) + 1];
    for (size_t i = 1; i < n + 2; ++i) first[i] += first[i - 1];
    Vector<uint32_t> kids(n);
    {
        Vector<uint32_t> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < n; ++i) kids[fill[flat[i].parent == TreeBuilder::NONE ? n : flat[i].parent]++] = static_cast<uint32_t>(i);
    }
    auto by_rank = [&](uint32_t x, uint32_t y) { return rank[flat[x].frame] < rank[flat[y].frame]; };
    for (size_t p = 0; p <= n; ++p) {
        if (first[p + 1] - first[p] > 1) std::sort(kids.begin() + first[p], kids.begin() + first[p + 1], by_rank);
    }

    Vector<TrieNode> roots;
    struct Pending {
        Vector<TrieNode>* list;  // reserved to its final size: its nodes do not move
        uint32_t owner;
    };
    Vector<Pending> stack;
    stack.push_back({&roots, static_cast<uint32_t>(n)});
    while (!stack.empty()) {
        const Pending job = stack.back();
        stack.pop_back();
        const uint32_t b = first[job.owner], e = first[job.owner + 1];
        job.list->reserve(e - b);
        for (uint32_t j = b; j < e; ++j) {
            const auto& f = flat[kids[j]];
            std::span<const uint64_t> key = keys.key(f.frame);
            TrieNode& node = job.list->emplace_back(Vector<uint64_t>(key.begin(), key.end()));
            if (f.data != TreeBuilder::NONE) node.data = data_of(aggregates[f.data], files[f.data]);
            if (f.children) stack.push_back({&node.children, kids[j]});
        }
    }
    span_roots_.emplace(to_string(span_name), std::move(roots));
}

void TrieCompressor::merge_path(Vector<TrieNode>& roots, const FrameKeys& keys, std::span<const uint32_t> frames,
                                FunctionData&& data) {
    Vector<TrieNode>* list = &roots;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::span<const uint64_t> key = keys.key(frames[i]);
        auto pos = std::lower_bound(list->begin(), list->end(), key, [](const TrieNode& n, std::span<const uint64_t> k) {
            return key_less_span(n.key, k);
        });
        if (pos == list->end() || !key_equal_span(pos->key, key)) {
            pos = list->insert(pos, TrieNode(Vector<uint64_t>(key.begin(), key.end())));
        }
        if (i + 1 == frames.size()) {
            pos->data = std::move(data);  // the last aggregate of a path wins
        } else {
            list = &pos->children;
        }
    }
}

Vector<uint64_t> TrieCompressor::count_glossary_uses() const {
    Vector<uint64_t> counts(glossary_.size(), 0);
    Vector<const TrieNode*> stack;
    for (const auto& [name, roots] : span_roots_) {
        for (const TrieNode& r : roots) stack.push_back(&r);
        while (!stack.empty()) {
            const TrieNode* n = stack.back();
            stack.pop_back();
            for (uint64_t e : n->key) {
                if (e < counts.size()) ++counts[e];
            }
            for (const TrieNode& c : n->children) stack.push_back(&c);
        }
    }
    return counts;
}

void TrieCompressor::optimize_glossary_by_frequency() {
    const size_t n = glossary_.size();
    if (n == 0) return;
    const Vector<uint64_t> counts = count_glossary_uses();

    // Most used first; equal counts keep the order of first sight. The
    // position tie-break makes the order total, so an unstable sort is enough.
    Vector<uint64_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        return counts[a] != counts[b] ? counts[a] > counts[b] : a < b;
    });
    Vector<uint64_t> table(n);
    for (size_t j = 0; j < n; ++j) table[order[j]] = j;

    Vector<GlossaryEntry> reordered;
    reordered.reserve(std::max<size_t>(n, 2000));
    for (size_t j = 0; j < n; ++j) reordered.push_back(std::move(glossary_[order[j]]));
    glossary_ = std::move(reordered);
    HashMap<String, uint64_t, SeededStrHash, StrEq> lookup;  // fresh seed
    lookup.reserve(n);
    for (size_t j = 0; j < n; ++j) lookup.emplace(glossary_[j].text, j);
    glossary_lookup_ = std::move(lookup);

    // Renumber every key; sort every children list under the new numbering.
    // Root lists keep their order.
    auto remap = [&](TrieNode& node) {
        for (uint64_t& e : node.key) {
            if (e < n) e = table[e];
        }
    };
    Vector<TrieNode*> stack;
    for (auto& [name, roots] : span_roots_) {
        for (TrieNode& r : roots) {
            remap(r);
            stack.push_back(&r);
        }
        while (!stack.empty()) {
            TrieNode* node = stack.back();
            stack.pop_back();
            for (TrieNode& c : node->children) remap(c);
            if (node->children.size() > 1) {
                // Sibling keys are distinct and the renumbering is one-to-one,
                // so no two compare equal: the sort is stable in effect.
                std::sort(node->children.begin(), node->children.end(),
                          [](const TrieNode& a, const TrieNode& b) { return key_less(a.key, b.key); });
            }
            for (TrieNode& c : node->children) stack.push_back(&c);
        }
    }
}

namespace trie_compressor {

uint64_t parse_calltree_threshold(const char* value) noexcept {
    if (!value) return DEFAULT_CALLTREE_THRESHOLD_US;
    const char* p = value;
    if (*p == '+') ++p;
    if (*p == '\0') return DEFAULT_CALLTREE_THRESHOLD_US;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return DEFAULT_CALLTREE_THRESHOLD_US;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return DEFAULT_CALLTREE_THRESHOLD_US;
        v = v * 10 + digit;
    }
    return v;
}

uint64_t calltree_threshold() noexcept {
    static const uint64_t THRESHOLD = parse_calltree_threshold(std::getenv("CALLVANE_CALLTREE_THRESHOLD_US"));
    return THRESHOLD;
}

}  // namespace trie_compressor
}  // namespace callvane
