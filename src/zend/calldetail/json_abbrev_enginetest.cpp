// JSON texts of PHP values with long arrays shortened, against the real
// engine: PHP's json_encode does the encoding, failures give none and leave
// the program's exception and JSON error state as they were.
#include "php.h"
#include "zend_exceptions.h"

#include <gtest/gtest.h>

#include "zend/enginetest_support.h"
#include "zend/calldetail/json_abbrev.h"

namespace callvane {
namespace {

using enginetest::eval_php;
using enginetest::PhpValue;
using enginetest::run_in_hook;
using enginetest::run_php;

void declare_test_code() {
    static bool declared = false;
    ASSERT_TRUE(enginetest::declare_php_once(declared, R"PHP(
class CvJsonAbbrevThrows implements JsonSerializable {
    public function jsonSerialize(): mixed { throw new DomainException('no json'); }
}
)PHP")) << enginetest::last_php_error();
}

// The abbreviated JSON of the value of a PHP expression, taken from inside a
// PHP call.
std::optional<String> encode(const char* php) {
    PhpValue v;
    if (!eval_php(php, v)) {
        ADD_FAILURE() << enginetest::last_php_error();
        return std::nullopt;
    }
    return query_normalizer::encode_json_abbreviated(v.get());
}

const char* const MARKER_4 = "\"\xE2\x80\xA6+4 more\"";

TEST(EngineJsonAbbreviation, EncodesAndShortensLongArrays) {
    declare_test_code();
    int runs = run_in_hook([] {
        auto list = encode("[1, 2, 3, 4, 5, 6, 7]");
        ASSERT_TRUE(list);
        EXPECT_EQ(*list, String("[1,2,3, ") + MARKER_4 + "]");

        auto object = encode("['filter' => ['id' => ['$in' => range(10, 16)]], 'limit' => 5, 'tags' => ['a', 'b']]");
        ASSERT_TRUE(object);
        EXPECT_EQ(*object, String(R"({"filter":{"id":{"$in":[10,11,12, )") + MARKER_4 + R"(]}},"limit":5,"tags":["a","b"]})");

        auto scalar = encode(R"("caf\u{e9} \"quoted\"")");
        ASSERT_TRUE(scalar);
        EXPECT_EQ(*scalar, R"("caf\u00e9 \"quoted\"")");

        auto long_text = encode("str_repeat('x', 20000)");
        ASSERT_TRUE(long_text);
        EXPECT_EQ(long_text->size(), 16320 + std::string_view("\xE2\x80\xA6[truncated, 3682 more bytes]").size());
        EXPECT_EQ(EG(exception), nullptr);
    });
    EXPECT_EQ(runs, 1);
}

TEST(EngineJsonAbbreviation, FailuresGiveNoneAndLeaveTheProgramAsItWas) {
    declare_test_code();
    // The program's last JSON error is a syntax error; our failed encodings
    // (bad UTF-8, too deep, a throwing jsonSerialize) must not replace it,
    // and no exception of ours may reach the program.
    int runs = run_in_hook([] {
        EXPECT_FALSE(encode("\"\\xff\\xfe\""));
        EXPECT_FALSE(encode("(function () { $a = []; for ($i = 0; $i < 600; $i++) { $a = [$a]; } return $a; })()"));
        EXPECT_FALSE(encode("[1, new CvJsonAbbrevThrows]"));
        EXPECT_EQ(EG(exception), nullptr);
        // A pending exception of the program's own stays, and nothing is encoded.
        zend_throw_exception(zend_ce_exception, "the program's own", 0);
        zend_object* pending = EG(exception);
        PhpValue v;
        ZVAL_LONG(v.get(), 1);
        EXPECT_FALSE(query_normalizer::encode_json_abbreviated(v.get()));
        EXPECT_EQ(EG(exception), pending);
        zend_clear_exception();
        // No value at all.
        PhpValue undefined;
        EXPECT_FALSE(query_normalizer::encode_json_abbreviated(undefined.get()));
        EXPECT_FALSE(query_normalizer::encode_json_abbreviated(nullptr));
    }, R"PHP(
json_decode('{');
$cv_thrown = 'none';
try { cv_test_hook(); } catch (Throwable $e) { $cv_thrown = get_class($e); }
$cv_json_error = json_last_error();
)PHP");
    EXPECT_EQ(runs, 1);
    PhpValue err, thrown;
    ASSERT_TRUE(eval_php("$cv_json_error", err));
    ASSERT_EQ(Z_TYPE_P(err.get()), IS_LONG);
    EXPECT_EQ(Z_LVAL_P(err.get()), 4);  // JSON_ERROR_SYNTAX, the program's own
    ASSERT_TRUE(eval_php("$cv_thrown", thrown));
    EXPECT_STREQ(Z_STRVAL_P(thrown.get()), "none");
}

}  // namespace
}  // namespace callvane
