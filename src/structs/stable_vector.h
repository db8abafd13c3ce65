// A growable array whose elements never move: it grows by adding blocks of
// doubling size (2, 2, 4, 8, ... elements), so appending never copies what
// is there, each page is touched once, and references stay valid until the
// element is removed. Indexing costs one bit scan and two loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include <mimalloc.h>

#include "common/alloc.h"

namespace callvane {

template <class T>
class StableVector {
public:
    StableVector() noexcept = default;
    ~StableVector() { release(); }
    StableVector(const StableVector&) = delete;
    StableVector& operator=(const StableVector&) = delete;
    StableVector(StableVector&& o) noexcept : blocks_(std::move(o.blocks_)), size_(o.size_) { o.size_ = 0; }
    StableVector& operator=(StableVector&& o) noexcept {
        if (this != &o) {
            release();
            blocks_ = std::move(o.blocks_);
            size_ = o.size_;
            o.size_ = 0;
        }
        return *this;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    T& operator[](size_t i) noexcept { return *slot(i); }
    const T& operator[](size_t i) const noexcept { return *const_cast<StableVector*>(this)->slot(i); }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }

    // Appends a value-initialised element (throws std::bad_alloc when no
    // block can be had; nothing changes then).
    T& emplace_back() {
        const size_t block = block_of(size_);
        if (block == blocks_.size()) {
            blocks_.reserve(blocks_.size() + 1);
            void* mem = mi_malloc_aligned(block_size(block) * sizeof(T), alignof(T));
            if (!mem) throw std::bad_alloc();
            blocks_.push_back(static_cast<T*>(mem));
        }
        T* p = slot(size_);
        new (p) T();
        ++size_;
        return *p;
    }
    void pop_back() noexcept {
        --size_;
        slot(size_)->~T();
    }
    // Destroys every element; the blocks are kept for reuse.
    void clear() noexcept {
        for (size_t i = size_; i-- > 0;) slot(i)->~T();
        size_ = 0;
    }
    // The place of an element of this array, or size() when `p` is none.
    size_t index_of(const T* p) const noexcept {
        for (size_t b = 0; b < blocks_.size(); ++b) {
            const T* first = blocks_[b];
            if (p >= first && p < first + block_size(b)) {
                const size_t i = block_start(b) + static_cast<size_t>(p - first);
                return i < size_ ? i : size_;
            }
        }
        return size_;
    }

    template <class V, class S>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;
        Iter(S* v, size_t i) noexcept : v_(v), i_(i) {}
        V& operator*() const noexcept { return (*v_)[i_]; }
        V* operator->() const noexcept { return &(*v_)[i_]; }
        Iter& operator++() noexcept {
            ++i_;
            return *this;
        }
        bool operator==(const Iter& o) const noexcept { return i_ == o.i_; }
        bool operator!=(const Iter& o) const noexcept { return i_ != o.i_; }

    private:
        S* v_;
        size_t i_;
    };
    using iterator = Iter<T, StableVector>;
    using const_iterator = Iter<const T, const StableVector>;
    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, size_); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }

private:
    static constexpr unsigned FIRST_BITS = 1;  // the first two blocks hold 2 elements each

    // Block 0 holds [0, 2^FIRST_BITS), block b >= 1 holds [2^(b+FIRST_BITS-1), 2^(b+FIRST_BITS)).
    static size_t block_of(size_t i) noexcept {
        if (i < (size_t{1} << FIRST_BITS)) return 0;
        return static_cast<size_t>(63 - __builtin_clzll(i)) - (FIRST_BITS - 1);
    }
    static size_t block_start(size_t b) noexcept { return b == 0 ? 0 : size_t{1} << (b + FIRST_BITS - 1); }
    static size_t block_size(size_t b) noexcept { return b == 0 ? size_t{1} << FIRST_BITS : size_t{1} << (b + FIRST_BITS - 1); }

    T* slot(size_t i) noexcept {
        const size_t b = block_of(i);
        return blocks_[b] + (i - block_start(b));
    }

    void release() noexcept {
        clear();
        for (T* b : blocks_) mi_free(b);
        blocks_.clear();
    }

    Vector<T*> blocks_;
    size_t size_ = 0;
};

}  // namespace callvane
