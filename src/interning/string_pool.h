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
    size_t size() const noexcept { return map_.size(); }
    // Drops the pool's references; other holders keep theirs.
    void clear() noexcept { map_.clear(); }

private:
    // Keys view the bytes of the shared copy they map to.
    HashMap<std::string_view, SharedStr, FastStrHash, StrEq> map_;
};

// The calling thread's pool (made on first use).
StringPool& thread_string_pool();

namespace string_pool {
inline SharedStr intern(std::string_view text) { return thread_string_pool().intern(text); }
inline SharedStr intern(String&& text) { return thread_string_pool().intern(std::move(text)); }
inline void clear() { thread_string_pool().clear(); }
}  // namespace string_pool

}  // namespace callvane
