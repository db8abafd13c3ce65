#include "zend/calldetail/statement_map.h"

#include "php.h"
#include "zend_weakrefs.h"

namespace callvane::statement_map {

namespace {

// The entries live in an engine hash table registered with the engine's weak
// references: keyed like a WeakMap by the object, so that the engine deletes
// an object's entry (and our destructor releases it) when PHP frees the
// object. The table itself is persistent (system allocator), the entries
// come from mimalloc.
thread_local HashTable* STATEMENTS = nullptr;

void release_entry(zval* zv) { MiDelete<TrackedStatement>{}(static_cast<TrackedStatement*>(Z_PTR_P(zv))); }

HashTable* table() {
    if (STATEMENTS) return STATEMENTS;
    void* mem = mi_malloc(sizeof(HashTable));
    if (!mem) return nullptr;
    auto* ht = static_cast<HashTable*>(mem);
    zend_hash_init(ht, 8, nullptr, release_entry, 1);
    STATEMENTS = ht;
    return ht;
}

TrackedStatement* find(void* object) noexcept {
    if (!object || !STATEMENTS) return nullptr;
    zval* zv = zend_hash_index_find(STATEMENTS, zend_object_to_weakref_key(static_cast<zend_object*>(object)));
    return zv ? static_cast<TrackedStatement*>(Z_PTR_P(zv)) : nullptr;
}

}  // namespace

void remember(void* object, String sql, std::string_view query_type) {
    if (!object) return;
    if (TrackedStatement* e = find(object)) {
        e->sql = std::move(sql);
        e->query_type = query_type;
        e->active = false;
        return;
    }
    HashTable* ht = table();
    if (!ht) return;
    TrackedStatement* e = make_box<TrackedStatement>().release();
    e->sql = std::move(sql);
    e->query_type = query_type;
    zval cell;
    ZVAL_PTR(&cell, e);
    if (!zend_weakrefs_hash_add(ht, static_cast<zend_object*>(object), &cell)) MiDelete<TrackedStatement>{}(e);
}

const TrackedStatement* tracked(void* object) noexcept { return find(object); }

void set_active(void* object, bool active) noexcept {
    if (TrackedStatement* e = find(object)) e->active = active;
}

void clear() noexcept {
    HashTable* ht = STATEMENTS;
    if (!ht) return;
    // Every key leaves the engine's weak-reference registry (which deletes
    // it from the table too) before the table goes.
    while (zend_hash_num_elements(ht) > 0) {
        zend_ulong key = 0;
        bool found = false;
        ZEND_HASH_FOREACH_NUM_KEY(ht, key) {
            found = true;
            break;
        }
        ZEND_HASH_FOREACH_END();
        if (!found || zend_weakrefs_hash_del(ht, zend_weakref_key_to_object(key)) != SUCCESS) {
            // Cannot happen; were it to, a key still registered must keep
            // its table: leave the table to the process.
            STATEMENTS = nullptr;
            return;
        }
    }
    STATEMENTS = nullptr;
    zend_hash_destroy(ht);
    mi_free(ht);
}

size_t size() noexcept { return STATEMENTS ? zend_hash_num_elements(STATEMENTS) : 0; }

}  // namespace callvane::statement_map
