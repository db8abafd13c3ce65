// The index of a span's aggregates: aggregate key to position.
//
// A slot holds the low 32 bits of the key and the position, 8 bytes; a
// match of those bits is confirmed against the full key the aggregate itself
// keeps. Half the size of a slot with the whole key, so a large profile's
// index takes half the memory and half the cache, and the slots' home is
// taken from the same 32 bits, so growing never reads an aggregate.
// Open addressing with linear probing, at most half full.
#pragma once

#include <cstdint>

#include "common/alloc.h"
#include "structs/flat_map.h"

namespace callvane {

class AggregateIndex {
public:
    static constexpr uint32_t NONE = 0xffffffffu;

    explicit AggregateIndex(uint32_t slots = 8) { init(slots); }

    // The position of the aggregate under `key`; `key_at(pos)` gives the
    // full key of the aggregate at a position.
    template <class KeyAt>
    uint32_t find(uint64_t key, const KeyAt& key_at) const noexcept {
        const uint32_t tag = static_cast<uint32_t>(key);
        const Slot* s = slots_.data();
        for (uint32_t i = home(tag);; i = (i + 1) & mask_) {
            const Slot& slot = s[i];
            if (slot.pos_plus1 == 0) return NONE;
            if (slot.tag == tag && key_at(slot.pos_plus1 - 1) == key) return slot.pos_plus1 - 1;
        }
    }

    // Adds `key` at `pos` (a key the index does not hold; `pos` below NONE).
    // Throws std::bad_alloc when it cannot grow; nothing changes then.
    void insert(uint64_t key, uint32_t pos) {
        if ((size_ + 1) * 2 > capacity()) grow();
        place(static_cast<uint32_t>(key), pos + 1);
        ++size_;
    }

    uint32_t size() const noexcept { return size_; }
    uint32_t capacity() const noexcept { return mask_ + 1; }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t pos_plus1 = 0;  // 0: empty slot
    };

    uint32_t home(uint32_t tag) const noexcept { return static_cast<uint32_t>((tag * 0x9e3779b9u) >> shift_); }

    void place(uint32_t tag, uint32_t pos_plus1) noexcept {
        uint32_t i = home(tag);
        while (slots_[i].pos_plus1 != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{tag, pos_plus1};
    }

    void init(uint32_t slots) {
        const TableSize t = table_size_for(slots);
        slots_.assign(t.slots, Slot{});
        mask_ = t.slots - 1;
        shift_ = 32 - t.bits;
    }

    // A failed allocation leaves this index as it was.
    void grow() {
        AggregateIndex bigger(capacity() * 2);
        for (const Slot& s : slots_) {
            if (s.pos_plus1 != 0) bigger.place(s.tag, s.pos_plus1);
        }
        slots_.swap(bigger.slots_);
        mask_ = bigger.mask_;
        shift_ = bigger.shift_;
    }

    Vector<Slot> slots_;
    uint32_t mask_ = 0;
    unsigned shift_ = 29;
    uint32_t size_ = 0;
};

}  // namespace callvane
