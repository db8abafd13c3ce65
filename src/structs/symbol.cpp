#include "structs/symbol.h"

#include <algorithm>
#include <bit>

namespace callvane {

namespace {

constexpr size_t MAX_SPARE_STORES = 16;

// Trivially destructible, so it can still be read after the list below is
// destroyed at thread exit (a frame dropped later frees its store itself).
constinit thread_local bool SPARES_GONE = false;

struct SpareStores {
    SymbolMeta::Store* items[MAX_SPARE_STORES];
    size_t count = 0;

    void release() noexcept {
        while (count != 0) {
            SymbolMeta::Store* s = items[--count];
            s->~Store();
            mi_free(s);
        }
    }
    ~SpareStores() {
        release();
        SPARES_GONE = true;
    }
};

thread_local SpareStores SPARES;

}  // namespace

void SymbolMeta::Recycle::operator()(Store* s) const noexcept {
    s->pairs[0] = Pair{};
    s->pairs[1] = Pair{};
    s->map.reset();
    s->kind = Kind::One;
    if (!SPARES_GONE && SPARES.count < MAX_SPARE_STORES) {
        SPARES.items[SPARES.count++] = s;
        return;
    }
    s->~Store();
    mi_free(s);
}

SymbolMeta::Store* SymbolMeta::take_store() {
    if (!SPARES_GONE && SPARES.count != 0) return SPARES.items[--SPARES.count];
    return make_box<Store>().release();
}

void SymbolMeta::release_spare_stores() noexcept {
    if (!SPARES_GONE) SPARES.release();
}

size_t SymbolMeta::spare_store_count() noexcept { return SPARES_GONE ? 0 : SPARES.count; }

size_t SymbolMeta::size() const noexcept {
    if (!store_) return 0;
    switch (store_->kind) {
        case Kind::One: return 1;
        case Kind::Two: return 2;
        case Kind::Map: return store_->map->size();
        default: return 0;
    }
}

void SymbolMeta::set(MetaKey key, MetaValue value) {
    if (!store_) {
        store_.reset(take_store());
        store_->kind = Kind::One;
        store_->pairs[0] = Pair{key, std::move(value)};
        return;
    }
    Store& s = *store_;
    switch (s.kind) {
        case Kind::One:
            if (s.pairs[0].key == key) {
                s.pairs[0].value = std::move(value);
            } else {
                s.pairs[1] = Pair{key, std::move(value)};
                s.kind = Kind::Two;
            }
            return;
        case Kind::Two:
            if (s.pairs[0].key == key) {
                s.pairs[0].value = std::move(value);
            } else if (s.pairs[1].key == key) {
                s.pairs[1].value = std::move(value);
            } else {
                auto map = make_box<MetaMap>();
                map->reserve(7);
                map->insert_or_assign(s.pairs[0].key, std::move(s.pairs[0].value));
                map->insert_or_assign(s.pairs[1].key, std::move(s.pairs[1].value));
                map->insert_or_assign(key, std::move(value));
                s.pairs[0] = Pair{};
                s.pairs[1] = Pair{};
                s.map = std::move(map);
                s.kind = Kind::Map;
            }
            return;
        case Kind::Map:
            s.map->insert_or_assign(key, std::move(value));
            return;
        default:
            return;
    }
}

void SymbolMeta::drain_into(MetaMap& target) {
    std::unique_ptr<Store, Recycle> taken = std::move(store_);
    if (!taken) return;
    Store& s = *taken;
    switch (s.kind) {
        case Kind::One:
            target.insert_or_assign(s.pairs[0].key, std::move(s.pairs[0].value));
            break;
        case Kind::Two:
            target.insert_or_assign(s.pairs[0].key, std::move(s.pairs[0].value));
            target.insert_or_assign(s.pairs[1].key, std::move(s.pairs[1].value));
            break;
        case Kind::Map:
            for (auto& [k, v] : *s.map) target.insert_or_assign(k, std::move(v));
            break;
        default:
            break;
    }
}

const MetaValue* SymbolMeta::find(MetaKey key) const noexcept {
    if (!store_) return nullptr;
    const Store& s = *store_;
    if (s.kind == Kind::Map) {
        auto it = s.map->find(key);
        return it == s.map->end() ? nullptr : &it->second;
    }
    if (s.pairs[0].key == key) return &s.pairs[0].value;
    if (s.kind == Kind::Two && s.pairs[1].key == key) return &s.pairs[1].value;
    return nullptr;
}

uint64_t derive_agg_key(uint64_t path_hash, const SymbolMeta& meta) {
    constexpr uint64_t K = 0xf1357aea2e62a9c5ULL;
    // Keys are distinct within one frame; order the pairs by key bytes.
    struct Entry {
        MetaKey key;
        std::string_view value;
    };
    Entry inline_entries[8];
    Vector<Entry> spill;
    Entry* entries = inline_entries;
    size_t n = meta.size();
    if (n > 8) {
        spill.resize(n);
        entries = spill.data();
    }
    size_t i = 0;
    meta.for_each([&](MetaKey k, const MetaValue& v) {
        if (i < n) entries[i++] = Entry{k, v.view()};
    });
    std::sort(entries, entries + i, [](const Entry& a, const Entry& b) { return a.key < b.key; });
    uint64_t s = path_hash * K;
    for (size_t j = 0; j < i; ++j) {
        s = (s + hash_str(entries[j].key)) * K;
        s = (s + hash_str(entries[j].value)) * K;
    }
    return std::rotl(s, 26);
}

}  // namespace callvane
