// Shared, immutable texts (span names, file names, function names).
#pragma once

#include <memory>
#include <string_view>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane {

using SharedStr = std::shared_ptr<const String>;

inline SharedStr make_shared_str(std::string_view s) { return make_shared_mi<const String>(to_string(s)); }
inline SharedStr make_shared_str(String&& s) { return make_shared_mi<const String>(std::move(s)); }

// Compare shared names by identity first, then by text.
struct SharedStrEq {
    bool operator()(const SharedStr& a, const SharedStr& b) const noexcept {
        if (a == b) return true;
        if (!a || !b) return false;
        return *a == *b;
    }
};
struct SharedStrHash {
    size_t operator()(const SharedStr& s) const noexcept {
        return s ? static_cast<size_t>(hash_str(std::string_view(*s))) : 0;
    }
};

}  // namespace callvane
