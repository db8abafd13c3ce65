// Engine values converted into ZvalValue, and the glue's value cells, against
// the real engine.
#include "php.h"

#include <cstring>

#include <gtest/gtest.h>

#include "glue/zval_cells.h"
#include "zend/enginetest_support.h"
#include "zend/zval.h"

namespace callvane {
namespace {

using enginetest::eval_php;
using enginetest::PhpValue;
using Kind = ZvalValue::Kind;

// The conversion of a PHP expression's value.
ZvalValue convert(std::string_view expression) {
    PhpValue v;
    if (!eval_php(expression, v)) {
        ADD_FAILURE() << "PHP failed: " << enginetest::last_php_error();
        return ZvalValue();
    }
    return ZvalExt::to_value(v.get());
}

const ZvalValue* entry(const ZvalValue& array, std::string_view key) {
    if (array.kind() != Kind::Array) return nullptr;
    auto it = array.as_array()->find(to_string(key));
    return it == array.as_array()->end() ? nullptr : &it->second;
}

// "k=v" texts of an array of scalars, sorted by key, for comparing whole maps.
std::vector<std::string> entries_of(const ZvalValue& array) {
    std::vector<std::string> out;
    if (array.kind() != Kind::Array) return {"<not an array>"};
    for (const auto& [k, v] : *array.as_array()) {
        String text = v.display();
        out.push_back(std::string(k.data(), k.size()) + "=" + std::string(text.data(), text.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EngineZvalConversion, ScalarsObjectsAndResources) {
    struct Case {
        const char* php;
        Kind kind;
        const char* display;  // expected display text
        size_t string_len;    // for strings: expected byte length
    } cases[] = {
        {"null", Kind::Null, "NULL", 0},
        {"false", Kind::Bool, "false", 0},
        {"true", Kind::Bool, "true", 0},
        {"-42", Kind::Long, "-42", 0},
        {"PHP_INT_MIN", Kind::Long, "-9223372036854775808", 0},
        {"1.5", Kind::Double, "1.5", 0},
        {"-0.0", Kind::Double, "-0", 0},
        {"'plain'", Kind::String, "plain", 5},
        {"''", Kind::String, "", 0},
        {R"("h\u{e9}llo \u{1F600}")", Kind::String, "h\xc3\xa9llo \xf0\x9f\x98\x80", 11},
        {R"("a\0b")", Kind::String, "a\0b", 3},
        {R"("\xff\xfe")", Kind::String, "", 0},
        {R"("ok\xc0\x80")", Kind::String, "", 0},      // overlong encoding of NUL
        {R"("\xed\xa0\x80")", Kind::String, "", 0},    // UTF-16 surrogate
        {R"("\xf4\x90\x80\x80")", Kind::String, "", 0},  // above U+10FFFF
        {R"(str_repeat("x", 5000))", Kind::String, nullptr, 5000},
        {"new stdClass", Kind::Object, "Object", 0},
        {"function () {}", Kind::Object, "Object", 0},
        {"fopen('php://memory', 'r')", Kind::Resource, "Resource", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.php);
        ZvalValue v = convert(c.php);
        EXPECT_EQ(v.kind(), c.kind);
        if (c.kind == Kind::String) {
            EXPECT_EQ(v.as_string().size(), c.string_len);
        }
        if (c.display) {
            String text = v.display();
            EXPECT_EQ(std::string_view(text), std::string_view(c.display, c.kind == Kind::String ? c.string_len : std::strlen(c.display)));
        }
    }
}

TEST(EngineZvalConversion, EngineTypesWithoutAVariantAreUndef) {
    zval undef;
    ZVAL_UNDEF(&undef);
    zval target;
    ZVAL_LONG(&target, 7);
    zval indirect;
    ZVAL_INDIRECT(&indirect, &target);
    zval ptr;
    ZVAL_PTR(&ptr, &target);
    for (const zval* z : {&undef, &indirect, &ptr}) {
        EXPECT_EQ(ZvalExt::to_value(z).kind(), Kind::Undef) << "type " << int(Z_TYPE_P(z));
    }
}

TEST(EngineZvalConversion, ArrayKeysFollowSlotsAndKeyRules) {
    struct Case {
        const char* php;
        int packed;  // 1: the engine must hold it packed, 0: as a hash, -1: either
        std::vector<std::string> entries;
    } cases[] = {
        {"[]", -1, {}},
        {"['a', 'b']", 1, {"0=a", "1=b"}},
        // A hole left by unset keeps the positions of the remaining slots.
        {"(function () { $a = ['a', 'b', 'c']; unset($a[1]); return $a; })()", 1, {"0=a", "2=c"}},
        {"(function () { $a = ['x' => 1, 'y' => 2, 'z' => 3]; unset($a['y']); return $a; })()", 0, {"x=1", "z=3"}},
        {"[1 => 'a', 0 => 'b']", 0, {"0=b", "1=a"}},
        {"[-1 => 'm', PHP_INT_MIN => 'n', PHP_INT_MAX => 'x']", 0,
         {"18446744073709551615=m", "9223372036854775807=x", "9223372036854775808=n"}},
        {"['05' => 'str', 5 => 'int', 'k' => true]", 0, {"05=str", "5=int", "k=true"}},
        // Invalid UTF-8 keys all become the empty text: the later value wins.
        {R"(["\xff" => 'first', 'ok' => 1, "\xfe" => 'later'])", 0, {"=later", "ok=1"}},
        {R"(['' => 'empty', "\xc3" => 'bad'])", 0, {"=bad"}},
        {R"(["\xff" => 'bad', '' => 'empty'])", 0, {"=empty"}},
        {"['n' => null, 'd' => 2.0, 'o' => new stdClass]", 0, {"d=2", "n=NULL", "o=Object"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.php);
        PhpValue v;
        ASSERT_TRUE(eval_php(c.php, v)) << enginetest::last_php_error();
        ASSERT_EQ(Z_TYPE_P(v.get()), IS_ARRAY);
        if (c.packed >= 0) { ASSERT_EQ(HT_IS_PACKED(Z_ARRVAL_P(v.get())) ? 1 : 0, c.packed) << "engine layout"; }
        ZvalValue out = ZvalExt::to_value(v.get());
        ASSERT_EQ(out.kind(), Kind::Array);
        EXPECT_EQ(entries_of(out), c.entries);
    }
}

TEST(EngineZvalConversion, NestedArraysAreCopiedWhole) {
    ZvalValue v = convert("['a' => ['b' => [10, 20], 'e' => []], 'c' => 'top', 'l' => [[1], [2, [3]]]]");
    ASSERT_EQ(v.kind(), Kind::Array);
    EXPECT_EQ(v.as_array()->size(), 3u);
    const ZvalValue* a = entry(v, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(entries_of(*entry(*a, "b")), (std::vector<std::string>{"0=10", "1=20"}));
    ASSERT_TRUE(entry(*a, "e"));
    EXPECT_EQ(entry(*a, "e")->kind(), Kind::Array);
    EXPECT_TRUE(entry(*a, "e")->as_array()->empty());
    EXPECT_EQ(entry(v, "c")->as_string(), "top");
    const ZvalValue* l = entry(v, "l");
    ASSERT_TRUE(l);
    EXPECT_EQ(entries_of(*entry(*l, "0")), (std::vector<std::string>{"0=1"}));
    const ZvalValue* l1 = entry(*l, "1");
    ASSERT_TRUE(l1);
    EXPECT_EQ(entry(*l1, "0")->as_long(), 2);
    EXPECT_EQ(entries_of(*entry(*l1, "1")), (std::vector<std::string>{"0=3"}));
}

TEST(EngineZvalConversion, ReferencesAreNotFollowed) {
    PhpValue v;
    ASSERT_TRUE(eval_php("(function () { $a = [1, [2]]; $r = &$a[0]; $s = &$a[1]; return $a; })()", v));
    const HashTable* ht = Z_ARRVAL_P(v.get());
    const zval* first = zend_hash_index_find(ht, 0);
    ASSERT_TRUE(first);
    ASSERT_EQ(Z_TYPE_P(first), IS_REFERENCE) << "engine keeps the reference in the array";

    ZvalValue out = ZvalExt::to_value(v.get());
    for (const char* key : {"0", "1"}) {
        const ZvalValue* e = entry(out, key);
        ASSERT_TRUE(e) << key;
        EXPECT_EQ(e->kind(), Kind::Reference) << key;
    }
    // The copy is the engine's cell, byte for byte.
    EXPECT_EQ(std::memcmp(entry(out, "0")->reference_cell(), first, sizeof(zval)), 0);

    // A reference converted directly, too.
    ZvalValue direct = ZvalExt::to_value(first);
    EXPECT_EQ(direct.kind(), Kind::Reference);
    EXPECT_EQ(std::memcmp(direct.reference_cell(), first, sizeof(zval)), 0);
}

TEST(EngineZvalConversion, IndirectSlotsOfASymbolTableAreUndef) {
    // While top-level code runs, its variables sit in the global symbol table
    // as indirect slots pointing at the frame's variables.
    bool seen = false;
    int runs = enginetest::run_in_hook(
        [&] {
            zval table;
            ZVAL_ARR(&table, &EG(symbol_table));
            ZvalValue out = ZvalExt::to_value(&table);
            const ZvalValue* e = entry(out, "cv_indirect_probe");
            ASSERT_TRUE(e);
            seen = true;
            EXPECT_EQ(e->kind(), Kind::Undef);
        },
        "$cv_indirect_probe = 5; cv_test_hook();");
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(seen);
}

TEST(EngineZvalConversion, VeryDeepArrayConvertsAndIsReleased) {
    constexpr int depth = 100000;
    PhpValue v;
    ASSERT_TRUE(eval_php("(function () { $a = []; for ($i = 0; $i < 100000; $i++) { $a = [$a]; } return $a; })()", v));
    {
        ZvalValue out = ZvalExt::to_value(v.get());
        int levels = 0;
        const ZvalValue* cur = &out;
        while (cur->kind() == Kind::Array && !cur->as_array()->empty()) {
            ASSERT_EQ(cur->as_array()->size(), 1u);
            cur = entry(*cur, "0");
            ASSERT_TRUE(cur);
            ++levels;
        }
        EXPECT_EQ(levels, depth);
        EXPECT_EQ(cur->kind(), Kind::Array);
    }  // released here
}

TEST(EngineValueCells, BooleanCells) {
    struct Case {
        int32_t in;
        uint8_t type;
    } cases[] = {{0, IS_FALSE}, {1, IS_TRUE}, {-7, IS_TRUE}, {INT32_MIN, IS_TRUE}, {INT32_MAX, IS_TRUE}};
    for (const auto& c : cases) {
        zval* cell = callvane_zval_new_bool(c.in);
        ASSERT_TRUE(cell);
        EXPECT_EQ(Z_TYPE_P(cell), c.type) << c.in;
        callvane_zval_free(cell);
    }
}

TEST(EngineValueCells, StringCellsHoldRequestStringsOfTheGivenBytes) {
    struct Case {
        const char* bytes;
        size_t len;
        bool with_length;  // callvane_zval_new_stringl, else callvane_zval_new_string
    } cases[] = {
        {"hello", 5, false},
        {"", 0, false},
        {"h\xc3\xa9", 3, false},
        {"a\0b\0c", 5, true},
        {"\0", 1, true},
        {"cut\0here", 3, false},  // strlen stops at the NUL
        {"", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len);
        zval* cell = c.with_length ? callvane_zval_new_stringl(c.bytes, c.len) : callvane_zval_new_string(c.bytes);
        ASSERT_TRUE(cell);
        ASSERT_EQ(Z_TYPE_P(cell), IS_STRING);
        const zend_string* s = Z_STR_P(cell);
        EXPECT_EQ(ZSTR_LEN(s), c.len);
        EXPECT_EQ(std::memcmp(ZSTR_VAL(s), c.bytes, c.len), 0);
        EXPECT_EQ(ZSTR_VAL(s)[c.len], '\0');
        EXPECT_FALSE(ZSTR_IS_INTERNED(s));
        if (!ZSTR_IS_INTERNED(s)) {
            EXPECT_EQ(GC_REFCOUNT(s), 1u);
            EXPECT_EQ(GC_FLAGS(s) & IS_STR_PERSISTENT, 0u);
            EXPECT_TRUE(Z_REFCOUNTED_P(cell));
        }
        callvane_zval_free(cell);
    }
}

TEST(EngineValueCells, FreeAndDtorAcceptNoneAndReleaseEverything) {
    callvane_zval_free(nullptr);
    callvane_zval_ptr_dtor(nullptr);

    // Warm up, then a round of cells must leave the request heap as it was.
    for (int round = 0; round < 2; ++round) {
        const size_t before = zend_memory_usage(0);
        for (int i = 0; i < 200; ++i) {
            callvane_zval_free(callvane_zval_new_stringl("x\0yz", 4));
            callvane_zval_free(callvane_zval_new_string("a longer text that needs a bigger request allocation"));
            callvane_zval_free(callvane_zval_new_bool(i & 1));
            zval* cell = callvane_zval_new_string("by value");
            zval copy;
            ZVAL_COPY_VALUE(&copy, cell);
            free(cell);
            callvane_zval_ptr_dtor(&copy);
        }
        if (round == 1) { EXPECT_EQ(zend_memory_usage(0), before); }
    }
}

}  // namespace
}  // namespace callvane
