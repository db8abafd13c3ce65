// A small open-addressing index from 64-bit keys (hashes, addresses) to
// 32-bit positions in an array the owner keeps. Power-of-two capacity,
// linear probing, at most half full (so that a lookup takes one or two
// probes); no removal (entries live until clear()).
// Lookups never allocate; an insert allocates only when the table grows.
#pragma once

#include <cstdint>

#include "common/alloc.h"

namespace callvane {

// The size of an open-addressing table asked for `slots` slots: the next
// power of two, at least 8 and at most 2^31, and its number of bits.
struct TableSize {
    uint32_t slots;
    unsigned bits;
};
inline TableSize table_size_for(uint32_t slots) noexcept {
    TableSize t{8, 3};
    while (t.slots < slots && t.slots < (1u << 31)) {
        t.slots <<= 1;
        ++t.bits;
    }
    return t;
}

class FlatIndexMap {
public:
    static constexpr uint32_t NONE = 0xffffffffu;

    // A table with `slots` slots (rounded up to a power of two, at least 8),
    // which holds slots / 2 entries before it grows.
    explicit FlatIndexMap(uint32_t slots = 8) { init(slots); }

    uint32_t find(uint64_t key) const noexcept {
        const Slot* s = slots_.data();
        for (uint64_t i = home(key);; i = (i + 1) & mask_) {
            const Slot& slot = s[i];
            if (slot.value_plus1 == 0) return NONE;
            if (slot.key == key) return slot.value_plus1 - 1;
        }
    }

    // Maps key to value, replacing the value of an existing entry.
    // `value` must be below NONE.
    void assign(uint64_t key, uint32_t value) {
        if ((size_ + 1) * 2 > capacity()) grow();
        Slot* s = slots_.data();
        for (uint64_t i = home(key);; i = (i + 1) & mask_) {
            Slot& slot = s[i];
            if (slot.value_plus1 == 0) {
                slot.key = key;
                slot.value_plus1 = value + 1;
                ++size_;
                return;
            }
            if (slot.key == key) {
                slot.value_plus1 = value + 1;
                return;
            }
        }
    }

    uint32_t size() const noexcept { return size_; }
    uint32_t capacity() const noexcept { return mask_ + 1; }

    // Empties the table; the room already taken is kept.
    void clear() noexcept {
        for (Slot& s : slots_) s = Slot{};
        size_ = 0;
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t value_plus1 = 0;  // 0: empty slot
    };

    uint64_t home(uint64_t key) const noexcept { return (key * 0x9e3779b97f4a7c15ULL) >> shift_; }

    void init(uint32_t slots) {
        const TableSize t = table_size_for(slots);
        slots_.assign(t.slots, Slot{});
        mask_ = t.slots - 1;
        shift_ = 64 - t.bits;
        size_ = 0;
    }

    void grow() {
        FlatIndexMap bigger(capacity() * 2);  // a failed allocation leaves this table as it was
        for (const Slot& s : slots_) {
            if (s.value_plus1 != 0) bigger.assign(s.key, s.value_plus1 - 1);
        }
        *this = std::move(bigger);
    }

    Vector<Slot> slots_;
    uint64_t mask_ = 0;
    unsigned shift_ = 61;
    uint32_t size_ = 0;
};

}  // namespace callvane
