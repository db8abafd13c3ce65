// The call-path prefix tree built for one payload: every span's aggregates
// folded into a tree per span over a glossary of name parts shared by all
// spans, plus the list of source files and the count of paths left out by the
// call-tree threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/alloc.h"
#include "common/hash.h"
#include "structs/function_data.h"
#include "structs/glossary.h"
#include "structs/trie.h"

namespace callvane {

// One aggregate (call path of a span) as the tree receives it.
struct AggregateInput {
    // Function display names of the path, outermost first. A frame is one
    // function: a "~" inside a name never splits it.
    Vector<std::string_view> frames;
    std::optional<std::string_view> file;
    std::optional<uint32_t> line;
    Vector<std::pair<std::string_view, std::string_view>> meta;  // any order
    uint64_t count = 0;
    uint64_t wall_total_ns = 0, wall_min_ns = UINT64_MAX, wall_max_ns = 0;
    uint64_t cpu_total_ns = 0, cpu_min_ns = UINT64_MAX, cpu_max_ns = 0;
    uint64_t freed_bytes = 0, allocated_bytes = 0, current_bytes = 0, peak_bytes = 0, allocation_count = 0;
    uint64_t agg_key = 0;  // becomes FunctionData::path_hash
    uint32_t fn_flags = 0;

    // Linked form, so that a deep path costs the same as a shallow one: when
    // `linked` is set, `frames` holds only this aggregate's own frame and
    // `parent` is the position, in the same list, of the aggregate of the
    // frame it was called from (NO_PARENT for the outermost frame). The path
    // is the parent's path followed by the own frame.
    // A linked aggregate with no `frames` takes its own frame from `own`
    // (no list to allocate per aggregate).
    static constexpr uint32_t NO_PARENT = UINT32_MAX;
    bool linked = false;
    uint32_t parent = NO_PARENT;
    std::string_view own;
};

using SpanRoots = HashMap<String, Vector<TrieNode>, SeededStrHash, StrEq>;

class TrieCompressor {
public:
    // Threshold from CALLVANE_CALLTREE_THRESHOLD_US, read once per process at
    // the first add_to_trie.
    TrieCompressor();
    // Fixed threshold in microseconds (0: nothing left out).
    explicit TrieCompressor(uint64_t threshold_us);
    TrieCompressor(const TrieCompressor&) = delete;
    TrieCompressor& operator=(const TrieCompressor&) = delete;
    TrieCompressor(TrieCompressor&&) = default;
    ~TrieCompressor();

    // Merges one span's aggregates into its tree (visited in list order; of
    // several aggregates with the same function path the last one's figures
    // stay on the node).
    void add_to_trie(std::string_view span_name, const Vector<AggregateInput>& aggregates);

    // Renumbers the glossary by use, most used first (ties in order of first
    // sight), and re-sorts every children list; root lists keep their order.
    void optimize_glossary_by_frequency();

    // Uses of every glossary position over all keys of all trees.
    Vector<uint64_t> count_glossary_uses() const;

    const Vector<GlossaryEntry>& glossary() const noexcept { return glossary_; }
    const Vector<String>& files() const noexcept { return files_; }
    const SpanRoots& span_roots() const noexcept { return span_roots_; }
    uint64_t skipped_paths() const noexcept { return skipped_paths_; }
    // True when a path of this total wall time is left out of the tree.
    bool below_threshold(uint64_t wall_total_ns) noexcept {
        const uint64_t thr = threshold();
        return thr != 0 && wall_total_ns / 1000 < thr;
    }
    // Counts call paths that a caller left out by below_threshold before
    // they reached add_to_trie.
    void count_skipped_paths(uint64_t n) noexcept { skipped_paths_ += n; }
    // Position of a glossary text, if present.
    std::optional<uint64_t> glossary_position(std::string_view text) const;

private:
    class FrameKeys;
    void merge_path(Vector<TrieNode>& roots, const FrameKeys& keys, std::span<const uint32_t> frames,
                    FunctionData&& data);
    uint64_t threshold() noexcept;
    uint64_t intern_part(std::string_view part);
    uint32_t intern_file(std::string_view file);

    Vector<GlossaryEntry> glossary_;
    Vector<String> files_;
    HashMap<String, uint64_t, SeededStrHash, StrEq> glossary_lookup_;
    HashMap<String, uint32_t, SeededStrHash, StrEq> file_lookup_;
    SpanRoots span_roots_;
    uint64_t skipped_paths_ = 0;
    std::optional<uint64_t> threshold_us_;
};

namespace trie_compressor {

inline constexpr uint64_t DEFAULT_CALLTREE_THRESHOLD_US = 100;

// The threshold a value of CALLVANE_CALLTREE_THRESHOLD_US gives: an optional
// "+" and one or more ASCII digits, nothing else, at most 2^64-1; anything
// else, and an unset variable (null), gives 100.
uint64_t parse_calltree_threshold(const char* value_or_null) noexcept;

// The process-wide threshold, read from the environment once.
uint64_t calltree_threshold() noexcept;
inline void load_calltree_threshold() noexcept { (void)calltree_threshold(); }

// Splits a function name into its parts at every "::", scanning from the
// left and keeping empty parts. Calls `fn(part)` for each.
template <class Fn>
void for_each_name_part(std::string_view name, Fn&& fn) {
    size_t start = 0;
    while (true) {
        size_t p = name.find("::", start);
        if (p == std::string_view::npos) {
            fn(name.substr(start));
            return;
        }
        fn(name.substr(start, p - start));
        start = p + 2;
    }
}

// Frees a tree list without recursion.
inline void release_roots(Vector<TrieNode>& roots) noexcept { release_trie_list(roots); }

}  // namespace trie_compressor
}  // namespace callvane
