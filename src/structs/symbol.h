// One open call frame (Symbol) and the call metadata it carries: the value
// type MetaValue, the aggregate's map MetaMap and the frame's store SymbolMeta.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/alloc.h"
#include "common/hash.h"
#include "zend/wall_time.h"

namespace callvane {

// A metadata value: an owned text (built at run time) or a fixed text of the
// program. Both kinds compare and hash by their text alone.
class MetaValue {
public:
    MetaValue() noexcept = default;
    static MetaValue owned(String text) {
        MetaValue v;
        v.owned_ = std::move(text);
        v.is_owned_ = true;
        return v;
    }
    static MetaValue fixed(std::string_view text) noexcept {
        MetaValue v;
        v.fixed_ = text;
        return v;
    }

    std::string_view view() const noexcept { return is_owned_ ? std::string_view(owned_) : fixed_; }
    bool is_owned() const noexcept { return is_owned_; }

    friend bool operator==(const MetaValue& a, const MetaValue& b) noexcept { return a.view() == b.view(); }

private:
    String owned_;
    std::string_view fixed_;
    bool is_owned_ = false;
};

// Metadata keys are fixed texts of the program (never built at run time); two
// keys are equal when their bytes are.
using MetaKey = std::string_view;
using MetaMap = HashMap<MetaKey, MetaValue, FastStrHash, StrEq>;

// The metadata of one frame: Empty (no allocation at all), then up to two
// pairs in a small block, then a MetaMap from the third distinct key on.
class SymbolMeta {
public:
    enum class Kind : uint8_t { Empty, One, Two, Map };

    SymbolMeta() noexcept = default;
    SymbolMeta(SymbolMeta&&) noexcept = default;
    SymbolMeta& operator=(SymbolMeta&&) noexcept = default;

    Kind kind() const noexcept { return store_ ? store_->kind : Kind::Empty; }
    bool empty() const noexcept { return !store_; }
    size_t size() const noexcept;

    // Inserts or replaces (the replaced value is released at once).
    void set(MetaKey key, MetaValue value);
    // Moves every pair into `target` (a key already there gets the frame's
    // value) and leaves the store Empty.
    void drain_into(MetaMap& target);
    // The value of a key, or null.
    const MetaValue* find(MetaKey key) const noexcept;

    // Calls f(key, value) for every pair: One and Two in insertion order, Map
    // in the map's order.
    template <class F>
    void for_each(F&& f) const {
        if (!store_) return;
        if (store_->kind == Kind::Map) {
            for (const auto& [k, v] : *store_->map) f(k, v);
            return;
        }
        f(store_->pairs[0].key, store_->pairs[0].value);
        if (store_->kind == Kind::Two) f(store_->pairs[1].key, store_->pairs[1].value);
    }

    // Frees the stores that the thread keeps for reuse (thread reset).
    static void release_spare_stores() noexcept;
    // How many stores the thread keeps for reuse (for tests).
    static size_t spare_store_count() noexcept;

    struct Pair {
        MetaKey key;
        MetaValue value;
    };
    struct Store {
        Kind kind = Kind::One;
        Pair pairs[2];
        Box<MetaMap> map;
    };

private:
    // A store given up (drained or dropped frame) is emptied and kept on a
    // small per-thread list for the next frame with metadata, so one or two
    // pairs cost no allocation in steady state.
    struct Recycle {
        void operator()(Store* s) const noexcept;
    };
    static Store* take_store();
    std::unique_ptr<Store, Recycle> store_;
};

// Aggregate key of a frame with metadata: the path hash mixed with the pairs in
// ascending key order (order of insertion does not matter).
uint64_t derive_agg_key(uint64_t path_hash, const SymbolMeta& meta);

// Path hash of a call: (parent + id) x 0x517cc1b727220a95, then xor-ed with
// itself shifted right by 32 (all wrapping); a root's parent is 0.
constexpr uint64_t child_path_hash(uint64_t parent, uint32_t func_id) noexcept {
    uint64_t h = (parent + static_cast<uint64_t>(func_id)) * 0x517cc1b727220a95ULL;
    return h ^ (h >> 32);
}

// One open call frame. Built by call begin directly on its stack and popped by
// call end; moving it copies a few words (the metadata is one pointer).
struct Symbol {
    static constexpr uint32_t NO_AGGREGATE = 0xffffffffu;

    uint64_t start_value = 0;       // reading of the span's clock at begin (see start())
    SymbolMeta meta;                // call detail attached at begin
    uint64_t path_hash = 0;         // the parent hash of the frames opened inside this call
    uint64_t agg_key = 0;           // key of the call's aggregate: path_hash, or derived with meta
    uint64_t cpu_start = 0;         // thread CPU ns at begin; 0 without CPU_TIME or on failure
    const void* execute_data = nullptr;  // the engine call frame that this frame belongs to
    uint32_t func_id = 0;
    uint32_t fn_flags = 0;
    uint32_t agg_index = NO_AGGREGATE;  // position of the aggregate in its container
    WallClock start_clock = WallClock::Precise;
    bool meta_changed = false;      // set by set_meta, cleared by derive_agg_key

    WallInstant start() const noexcept { return WallInstant{start_clock, start_value}; }
    void set_start(const WallInstant& w) noexcept {
        start_clock = w.clock;
        start_value = w.value;
    }

    // Used by call detail while the call begins.
    void set_meta(MetaKey key, MetaValue value) {
        meta.set(key, std::move(value));
        meta_changed = true;
    }
    void set_meta_fixed(MetaKey key, std::string_view value) { set_meta(key, MetaValue::fixed(value)); }
    void set_meta_owned(MetaKey key, String value) { set_meta(key, MetaValue::owned(std::move(value))); }

    // Re-derives agg_key when metadata was attached since the last derivation.
    void derive_agg_key() {
        if (!meta_changed) return;
        agg_key = meta.empty() ? path_hash : callvane::derive_agg_key(path_hash, meta);
        meta_changed = false;
    }

    // Moves the frame's pairs into an aggregate's map (meta_changed untouched).
    void drain_meta_into(MetaMap& target) { meta.drain_into(target); }
};

}  // namespace callvane
