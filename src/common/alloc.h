// Library memory: everything the profiling library allocates comes from
// mimalloc through its mi_* functions. The process allocator (malloc, new)
// stays the system's; never call malloc/new for library data.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <mimalloc.h>

namespace callvane {

template <class T>
struct MiAllocator {
    using value_type = T;
    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = alignof(T) > alignof(std::max_align_t)
                      ? mi_malloc_aligned(n * sizeof(T), alignof(T))
                      : mi_malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { mi_free(p); }

    template <class U>
    bool operator==(const MiAllocator<U>&) const noexcept { return true; }
};

using String = std::basic_string<char, std::char_traits<char>, MiAllocator<char>>;

template <class T>
using Vector = std::vector<T, MiAllocator<T>>;

template <class T>
using Deque = std::deque<T, MiAllocator<T>>;

template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using HashMap = std::unordered_map<K, V, H, E, MiAllocator<std::pair<const K, V>>>;

template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
using HashSet = std::unordered_set<K, H, E, MiAllocator<K>>;

// Objects owned through a unique pointer whose memory comes from mimalloc.
template <class T>
struct MiDelete {
    void operator()(T* p) const noexcept {
        if (p) {
            p->~T();
            mi_free(p);
        }
    }
};
template <class T>
using Box = std::unique_ptr<T, MiDelete<T>>;

template <class T, class... A>
Box<T> make_box(A&&... a) {
    void* mem = mi_malloc_aligned(sizeof(T), alignof(T));
    if (!mem) throw std::bad_alloc();
    try {
        return Box<T>(new (mem) T(std::forward<A>(a)...));
    } catch (...) {
        mi_free(mem);
        throw;
    }
}

// Reference-counted objects (atomic counts) allocated from mimalloc.
template <class T, class... A>
std::shared_ptr<T> make_shared_mi(A&&... a) {
    return std::allocate_shared<T>(MiAllocator<T>(), std::forward<A>(a)...);
}

inline String to_string(std::string_view s) { return String(s.data(), s.size()); }

}  // namespace callvane
