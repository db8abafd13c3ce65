/*
 * Copies an engine value into a ZvalValue tree that holds its own texts and maps. Scalars are
 * converted directly, while arrays are walked depth first, each stack entry remembering the next
 * slot to read and the map to fill. References are recorded but not followed, so an array that
 * contains itself through a reference does not keep the walk going forever.
 */
#include "zend/zval.h"

#include <charconv>

#include "php.h"

#include "zend/zend_string.h"

namespace callvane::ZvalExt {

namespace {

// The longest 64-bit value has 20 digits, so to_chars cannot run out of room; it writes no
// terminator, hence the explicit end.
String decimal(uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return String(buf, res.ptr);
}

// A scalar (or kind-only) value; arrays are handled by the walk below.
ZvalValue scalar(const zval* z) {
    switch (Z_TYPE_P(z)) {
        case IS_REFERENCE: return ZvalValue::reference(z);
        case IS_NULL: return ZvalValue::null();
        case IS_FALSE: return ZvalValue::boolean(false);
        case IS_TRUE: return ZvalValue::boolean(true);
        case IS_LONG: return ZvalValue::integer(Z_LVAL_P(z));
        case IS_DOUBLE: return ZvalValue::dbl(Z_DVAL_P(z));
        case IS_STRING: return ZvalValue::string(zend::get_string_owned(Z_STR_P(z)));
        case IS_OBJECT: return ZvalValue::object();
        case IS_RESOURCE: return ZvalValue::resource();
        default: return ZvalValue::undef();
    }
}

// One array being copied: the engine table, the next slot, the target map.
struct Walk {
    const HashTable* table;
    uint32_t slot;
    ZvalArray* target;
};

#if PHP_VERSION_ID >= 80200
bool is_packed(const HashTable* ht) { return HT_IS_PACKED(ht); }
#else
bool is_packed(const HashTable* ht) { return (HT_FLAGS(ht) & HASH_FLAG_PACKED) != 0; }
#endif

}  // namespace

// Nested arrays are walked with an explicit stack: PHP values can nest far
// deeper than the C stack allows.
ZvalValue to_value(const void* zv) {
    const auto* z = static_cast<const zval*>(zv);
    if (Z_TYPE_P(z) != IS_ARRAY) return scalar(z);

    ZvalValue root = ZvalValue::array();
    Vector<Walk> stack;
    if (Z_ARR_P(z)) stack.push_back({Z_ARR_P(z), 0, root.as_array()});
    while (!stack.empty()) {
        Walk& w = stack.back();
        const HashTable* ht = w.table;
        // nNumUsed counts deleted slots too, so holes are skipped below: a packed array with slot
        // 1 removed yields keys "0" and "2".
        if (w.slot >= ht->nNumUsed) {
            stack.pop_back();
            continue;
        }
        // The slot advances before any push, so the parent resumes after the child. A push may
        // also move the stack's storage, so w must not be used after one.
        uint32_t i = w.slot++;
        const zval* value;
        String key;
        if (is_packed(ht)) {
#if PHP_VERSION_ID >= 80200
            value = &ht->arPacked[i];
#else
            value = &ht->arData[i].val;
#endif
            if (Z_TYPE_P(value) == IS_UNDEF) continue;
            key = decimal(i);
        } else {
            const Bucket* b = &ht->arData[i];
            value = &b->val;
            if (Z_TYPE_P(value) == IS_UNDEF) continue;
            key = b->key ? zend::get_string_owned(b->key) : decimal(static_cast<uint64_t>(b->h));
        }
        ZvalArray* target = w.target;
        if (Z_TYPE_P(value) == IS_ARRAY) {
            ZvalValue child = ZvalValue::array();
            // Taken before the move and filled after it, so the map has to keep its address when
            // its ZvalValue moves into the parent.
            ZvalArray* child_map = child.as_array();
            // Keys that decode to the same text share one entry and the last wins. The replaced
            // child has been walked completely by then, so no stack entry still points to its map.
            target->insert_or_assign(std::move(key), std::move(child));
            if (Z_ARR_P(value)) stack.push_back({Z_ARR_P(value), 0, child_map});
        } else {
            target->insert_or_assign(std::move(key), scalar(value));
        }
    }
    return root;
}

}  // namespace callvane::ZvalExt
