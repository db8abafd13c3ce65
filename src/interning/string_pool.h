// STRING_POOL: one shared copy of each span name and file name of the thread.
#pragma once

#include <string_view>

#include "common/alloc.h"
#include "common/hash.h"
#include "common/shared_str.h"

namespace callvane {

class StringPool {
public:
    // The pooled copy of the text (made on first sight).
    SharedStr intern(std::string_view text);
    SharedStr intern(String&& text);
    // The pooled copy of a text read from a string that lives elsewhere
    // (an engine file name) at `source`. A small cache by source address
    // answers repeated sightings without hashing: an entry counts only when
    // its text still equals `text`, so a source address reused for another
    // text is looked up again. Null when the text is not valid UTF-8.
    SharedStr intern_valid_from(const void* source, std::string_view text);
    size_t size() const noexcept { return map_.size(); }
    // Drops the pool's references; other holders keep theirs.
    void clear() noexcept {
        map_.clear();
        for (Recent& r : recent_) r = Recent{};
    }

private:
    // Keys view the bytes of the shared copy they map to and carry its hash,
    // so that the map's growth never hashes a text again: a span name may be
    // very long, and file names are pooled while calls run.
    struct Key {
        std::string_view text;
        uint64_t hash;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept { return static_cast<size_t>(k.hash); }
    };
    struct KeyEq {
        bool operator()(const Key& a, const Key& b) const noexcept { return a.hash == b.hash && a.text == b.text; }
    };
    HashMap<Key, SharedStr, KeyHash, KeyEq> map_;

    struct Recent {
        const void* source = nullptr;
        SharedStr text;
    };
    static constexpr size_t RECENT_SLOTS = 64;
    Recent recent_[RECENT_SLOTS];
};

// The calling thread's pool (made on first use).
StringPool& thread_string_pool();

namespace string_pool {
inline SharedStr intern(std::string_view text) { return thread_string_pool().intern(text); }
inline SharedStr intern(String&& text) { return thread_string_pool().intern(std::move(text)); }
inline void clear() { thread_string_pool().clear(); }
}  // namespace string_pool

}  // namespace callvane
