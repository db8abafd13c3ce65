// The argument readers of call detail and the statement map, against the
// real engine.
#include "php.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "structs/symbol.h"
#include "zend/enginetest_support.h"
#include "zend/calldetail/statement_map.h"
#include "calldetail/trace_recorders.h"

namespace callvane {
namespace {

using Texts = std::map<uint32_t, std::string>;

// Text of every argument the observed call got, plus argument count.
struct Seen {
    uint32_t count = 0;
    Texts texts;
    // Holds only the arguments that string_arg accepted, so the gaps in its keys are checked as
    // well.
    std::map<uint32_t, std::string> strings;
    bool beyond_is_null = false;
};

// Runs the PHP code and reads the observed call's arguments from inside the callback, while the
// frame is live. Everything is copied into Seen, so nothing points into the frame afterwards.
Seen observe(std::string_view code) {
    Seen seen;
    const int runs = enginetest::run_in_observed_begin(
        [&](zend_execute_data* ex) {
            seen.count = trace_callbacks::arg_count(ex);
            for (uint32_t n = 1; n <= seen.count; ++n) {
                // A new Symbol for each argument: they share the key "k", and a leftover value
                // could pass for the next argument's.
                Symbol sym;
                trace_callbacks::record_zval_meta(sym, "k", trace_callbacks::arg(ex, n));
                if (const MetaValue* v = sym.meta.find("k")) seen.texts[n] = std::string(v->view());
                if (auto s = trace_callbacks::string_arg(ex, n)) seen.strings[n] = std::string(*s);
            }
            // Checks both ends of the range: one past the count and 0 must each give null.
            seen.beyond_is_null = trace_callbacks::arg(ex, seen.count + 1) == nullptr &&
                                  trace_callbacks::arg(ex, 0) == nullptr;
        },
        code);
    // Without this check, a callback that never ran would look like a call with no arguments.
    EXPECT_EQ(runs, 1) << enginetest::last_php_error();
    return seen;
}

// Arguments 3 to 5 lie beyond the two declared parameters, so they are read from behind the
// function's four variables and its temporaries.
TEST(CallArgs, ExtraArgumentsOfAUserFunctionAreReadWhereTheEngineMovedThem) {
    // Two declared parameters, locals and temporaries, then three extra arguments.
    Seen s = observe(
        "function cv_observed_extra($a, $b) { $x = $a . $b; $y = [$x, $x]; return count($y); }\n"
        "cv_observed_extra('one', 2, 3.5, null, 'five');");
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.texts, (Texts{{1, "one"}, {2, "2"}, {3, "3.5"}, {4, "null"}, {5, "five"}}));
    EXPECT_EQ(s.strings, (std::map<uint32_t, std::string>{{1, "one"}, {5, "five"}}));
    EXPECT_TRUE(s.beyond_is_null);
}

TEST(CallArgs, VariadicAndFewerArguments) {
    Seen v = observe("function cv_observed_var($a, ...$rest) { return $rest; }\n"
                     "cv_observed_var(-0.0, 1e21, true, [1]);");
    // A variadic parameter is not part of the engine's num_args, so arguments 2 to 4 take the path
    // for extra arguments. The doubles show that the sign of -0.0 is kept and 1e21 is written
    // without an exponent.
    EXPECT_EQ(v.texts, (Texts{{1, "-0"}, {2, "1000000000000000000000"}, {3, "true"}, {4, "Array"}}));
    Seen f = observe("function cv_observed_few($a, $b = 'dflt') { return $a; }\n"
                     "cv_observed_few(new stdClass);");
    // The default of $b is not an argument passed by the caller, so it is not counted.
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.texts, (Texts{{1, "Object"}}));
}

TEST(CallArgs, ByReferenceParametersAndNonUtf8Strings) {
    Seen s = observe("function cv_observed_ref(&$a, $b) { return 1; }\n"
                     "$r = 'x'; cv_observed_ref($r, \"\\xff\\xfe\", fopen('php://memory', 'r'), NAN, -INF);");
    // The two bytes of argument 2 are not valid UTF-8 and give empty text. Arguments 3 to 5 are
    // extra ones here too.
    EXPECT_EQ(s.texts, (Texts{{1, "Reference"}, {2, ""}, {3, "Resource"}, {4, "NaN"}, {5, "-inf"}}));
    // Argument 2 is present with empty text, which differs from none. Argument 1 is absent
    // although $r holds a string, because it arrives as a reference.
    EXPECT_EQ(s.strings, (std::map<uint32_t, std::string>{{2, ""}}));
}

// Each object starts with two references, one from $GLOBALS and one from the local PhpValue. Both
// must go before the engine frees it.
TEST(StatementMap, AnEntryEndsWithItsObject) {
    ASSERT_TRUE(enginetest::run_php("$GLOBALS['cv_stmt'] = new ArrayObject(); $GLOBALS['cv_keep'] = new ArrayObject();"));
    enginetest::PhpValue obj, keep;
    ASSERT_TRUE(enginetest::eval_php("$GLOBALS['cv_stmt']", obj));
    ASSERT_TRUE(enginetest::eval_php("$GLOBALS['cv_keep']", keep));
    void* stmt = Z_OBJ_P(obj.get());
    void* kept = Z_OBJ_P(keep.get());
    statement_map::remember(stmt, String("SELECT ?"), "SELECT");
    statement_map::remember(kept, String("DELETE FROM t"), "DELETE");
    statement_map::set_active(stmt, true);
    // Stops the test on a missing entry, since the next line reads through the pointer.
    ASSERT_NE(statement_map::tracked(stmt), nullptr);
    EXPECT_TRUE(statement_map::tracked(stmt)->active);
    EXPECT_EQ(statement_map::size(), 2u);

    // PHP frees the object: its entry goes at once.
    zval_ptr_dtor(obj.get());
    // The local reference has just been released; an undefined cell keeps it from being released a
    // second time.
    ZVAL_UNDEF(obj.get());
    // Drops the last reference, so the object is freed inside this call.
    ASSERT_TRUE(enginetest::run_php("unset($GLOBALS['cv_stmt']);"));
    EXPECT_EQ(statement_map::size(), 1u);
    // From here stmt is only an old address used as a lookup key; it must not be read through.
    EXPECT_EQ(statement_map::tracked(stmt), nullptr);
    // A new object, likely at the freed one's address, is not tracked.
    ASSERT_TRUE(enginetest::run_php("$GLOBALS['cv_new'] = new ArrayObject();"));
    enginetest::PhpValue fresh;
    ASSERT_TRUE(enginetest::eval_php("$GLOBALS['cv_new']", fresh));
    EXPECT_EQ(statement_map::tracked(Z_OBJ_P(fresh.get())), nullptr);

    // Clearing unregisters the rest; the object can then be freed safely,
    // and a weak reference of the program's own still works.
    ASSERT_TRUE(enginetest::run_php("$GLOBALS['cv_wr'] = WeakReference::create($GLOBALS['cv_keep']);"));
    // Clears the entry while its object is still alive, held by both $GLOBALS and keep.
    statement_map::clear();
    EXPECT_EQ(statement_map::size(), 0u);
    zval_ptr_dtor(keep.get());
    // With the local reference gone, the unset in the script below drops the last one. Otherwise
    // the weak reference would still find the object and the script would throw.
    ZVAL_UNDEF(keep.get());
    // A throw makes run_php fail, which is how the script's own checks reach the test.
    ASSERT_TRUE(enginetest::run_php("if ($GLOBALS['cv_wr']->get() === null) throw new Exception('gone early');"
                                    "unset($GLOBALS['cv_keep']);"
                                    "if ($GLOBALS['cv_wr']->get() !== null) throw new Exception('still there');"
                                    "unset($GLOBALS['cv_new'], $GLOBALS['cv_wr']);"));
    statement_map::clear();
}

}  // namespace
}  // namespace callvane
