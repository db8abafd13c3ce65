/*
 * Pins down the text functions with tables of inputs and expected outputs, pointer comparisons
 * that prove a buffer was reused, and seeded random texts. For the random part, plain reference
 * functions restate the rules: ref_literals, ref_runs and ref_rows are chained in that order and
 * compared with normalize_query, and ref_json is compared with abbreviate_json. The references
 * leave out the length cap, so the generated texts have to stay far below it. A change of a rule
 * therefore has to be made in the tables and in the matching reference function.
 */
#include "query_normalizer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace callvane {
namespace {

namespace qn = query_normalizer;

// Copies the result into a std::string, which loses the identity of the returned buffer. Tests
// that compare data pointers therefore call the qn functions directly.
std::string norm(std::string_view in) { return std::string(qn::normalize_query(to_string(in))); }
std::string abbrev(std::string_view in) { return std::string(qn::abbreviate_json(to_string(in))); }

// The marker element of a shortened JSON array.
std::string M(int n) { return "\"\xE2\x80\xA6+" + std::to_string(n) + " more\""; }

// Rows are written as brace pairs, so the order of the two members matters: input first, expected
// text second.
struct Case {
    std::string in, out;
};

TEST(NormalizeQuery, LiteralsAndComments) {
    // A minus belongs to the number only where a literal may start. In "5-3" the 5 becomes "?",
    // the minus after "?" is copied as an operator, and the 3 after that minus becomes the second
    // "?". In "x -1" the blank lets the minus start the literal, so it vanishes with the digit. A
    // digit directly after "?" is no literal, hence "?5".
    const Case cases[] = {
        {"", ""},
        {"SELECT * FROM t WHERE a = 'x' AND b = 5", "SELECT * FROM t WHERE a = ? AND b = ?"},
        {"SELECT c1, t2.c3 FROM t2", "SELECT c1, t2.c3 FROM t2"},
        // backquoted names are copied as they stand, quotes and digits inside too
        {"SELECT `it's 5`, `a\"b`, `x--y/*z` FROM `t1`", "SELECT `it's 5`, `a\"b`, `x--y/*z` FROM `t1`"},
        {"SELECT `open 'name 5", "SELECT `open 'name 5"},
        // quotes: doubled, escaped, the other quote inside, unterminated
        {"'it''s'", "?"},
        {"'it\\'s'", "?"},
        {"\"it's\"", "?"},
        {"\"say \"\"hi\"\"\"", "?"},
        {"'a\"b' = \"c'd\"", "? = ?"},
        {"'\\\\' = 5", "? = ?"},
        {"'caf\xC3\xA9 \xE2\x82\xAC'", "?"},
        {"SELECT 'abc", "SELECT ?"},
        {"SELECT 'abc\\", "SELECT ?"},
        {"SELECT '' , \"\"", "SELECT ? , ?"},
        {"'a'5", "?5"},
        // comments
        {"SELECT 1 -- note\nFROM t", "SELECT ? \nFROM t"},
        {"SELECT 1 -- note", "SELECT ? "},
        {"a/* c */b", "a b"},
        {"a /* open", "a "},
        {"a/* x **/b", "a b"},
        {"a/*/b*/c", "a c"},
        {"a/**/b", "a b"},
        {"a /* 'x' */ = 'y' -- 'z'\n", "a   = ? \n"},
        {"x--1", "x"},
        {"a - b / c", "a - b / c"},
        // numbers: after an operator, a blank or at the start they are literals
        {"a-5", "a-?"},
        {"t1", "t1"},
        {"1e5", "?e5"},
        {"x -1", "x ?"},
        {"x=-1.5", "x=?"},
        {"5-3", "?-?"},
        {"12.5.6 x", "? x"},
        {"f(1,2)+3*4/5%6<7>8!9", "f(?,?)+?*?/?%?<?>?!?"},
        {"t12 x1.5 a.5", "t12 x1.5 a.5"},
        {"LIMIT 10 OFFSET 20", "LIMIT ? OFFSET ?"},
        {"VALUES (-1,-2)", "VALUES (?,?)"},
        {"a\t1\n2\r3\v4\f5", "a\t?\n?\r?\v?\f?"},
        // runs of blanks are kept
        {"a  =   1", "a  =   ?"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

TEST(NormalizeQuery, NumbersAfterUnicodeWhiteSpace) {
    // Every non-ASCII White_Space character makes a following number a literal.
    const char* spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                            "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Tried with a bare digit and with a minus; in the second case the minus has to disappear into
    // the placeholder too.
    for (const char* sp : spaces) {
        EXPECT_EQ(norm(std::string("a") + sp + "5"), std::string("a") + sp + "?") << sp;
        EXPECT_EQ(norm(std::string("a") + sp + "-5"), std::string("a") + sp + "?") << sp;
    }
    // Others are not: zero-width space, U+0085's neighbour, letters, NUL-free controls.
    const char* others[] = {"\xE2\x80\x8B", "\xC2\x86", "\xC3\xA9", "\xE2\x80\xA7", "\xE3\x80\x81", "\x1C", "_"};
    // Several of these sit right beside a white-space range: U+200B follows U+200A, U+2027
    // precedes U+2028 and U+3001 follows U+3000. The "5" is appended at run time because "\x1C5"
    // in one literal would be read as a single longer hex escape.
    for (const char* o : others) {
        const std::string in = std::string("a") + o + "5";
        EXPECT_EQ(norm(in), in) << o;
    }
}

TEST(NormalizeQuery, PlaceholderRuns) {
    // A fold keeps three placeholders and counts the rest, so seven give "+4" and six, the
    // shortest run that folds, give "+3". Literals count once they have become "?". The text
    // "(?,?,?;?,?,?)" holds six placeholders but in two runs of three, so it stays.
    const Case cases[] = {
        {"WHERE id IN (?,?,?,?,?,?,?)", "WHERE id IN (?, ?, ? /* +4 more */)"},
        {"(?, ?, ?, ?, ?)", "(?, ?, ?, ?, ?)"},
        {"(?,?,?,?,?,?)", "(?, ?, ? /* +3 more */)"},
        {"IN (1, 2, 3, 4, 5)", "IN (?, ?, ?, ?, ?)"},
        {"IN (1,2,3,4,5,6)", "IN (?, ?, ? /* +3 more */)"},
        {"IN ('a', \"b\", 3, -4, 5.5, 'f''g', 7)", "IN (?, ?, ? /* +4 more */)"},
        // blanks around the commas: tab, line feed, carriage return, space
        {"(?\n,\t?\r, ?  ,?,?,?)", "(?, ?, ? /* +3 more */)"},
        // other characters end a run
        {"(?,?,?;?,?,?)", "(?,?,?;?,?,?)"},
        {"?? ?,?,?,?,?", "?? ?,?,?,?,?"},
        {"a = ? AND b IN (?,?,?,?,?,?,?,?,?,?,?,?) OR c IN (?,?) AND d IN (?,?,?,?,?,?)",
         "a = ? AND b IN (?, ?, ? /* +9 more */) OR c IN (?,?) AND d IN (?, ?, ? /* +3 more */)"},
        // a run ends at its last "?", blanks after it stay
        {"(?,?,?,?,?,? , x)", "(?, ?, ? /* +3 more */ , x)"},
    };
    for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;

    // 1000 numbers of different lengths become 1000 placeholders; three are kept and 1000 - 3 =
    // 997 are counted.
    std::string list = "IN (";
    for (int i = 0; i < 1000; ++i) list += (i ? "," : "") + std::to_string(i * 7919);
    EXPECT_EQ(norm(list + ")"), "IN (?, ?, ? /* +997 more */)");
}

TEST(NormalizeQuery, ValuesRows) {
    // Rows count only when they close. With "(7" left open at the end, six closed rows fold to
    // three and "+3", and the open row is copied after the marker. In "a=VALUES(a)" the word does
    // open a row list, but one row is below the limit of six.
    const Case cases[] = {
        {"INSERT INTO t (a,b) VALUES (?,?),(?,?),(?,?),(?,?),(?,?),(?,?),(?,?)",
         "INSERT INTO t (a,b) VALUES (?,?),(?,?),(?,?) /* +4 more rows */"},
        {"INSERT INTO t VALUES (1),(2),(3),(4),(5),(6)", "INSERT INTO t VALUES (?),(?),(?) /* +3 more rows */"},
        {"INSERT INTO t VALUES (1),(2),(3),(4),(5)", "INSERT INTO t VALUES (?),(?),(?),(?),(?)"},
        // what follows the rows stays
        {"INSERT INTO t (a) values (1), (2),\n(3) , (4),(5),(6) ON DUPLICATE KEY UPDATE a=VALUES(a)",
         "INSERT INTO t (a) values (?), (?),\n(?) /* +3 more rows */ ON DUPLICATE KEY UPDATE a=VALUES(a)"},
        {"insert into t VaLuEs\t(1,'x'),(2,'y'),(3,'z'),(4,'w'),(5,'v'),(6,'u'),(7,'t'),(8,'s');",
         "insert into t VaLuEs\t(?,?),(?,?),(?,?) /* +5 more rows */;"},
        // nested parentheses and backquoted names inside rows
        {"VALUES (f(?), `a)b`),(?,(?)),(?,?),(?,?),(?,?),(g(h(?)),?)", "VALUES (f(?), `a)b`),(?,(?)),(?,?) /* +3 more rows */"},
        // long lists inside rows are folded first
        {"VALUES (1,2,3,4,5,6,7)", "VALUES (?, ?, ? /* +4 more */)"},
        // not a row list: part of a name, no "(" after it, end of text
        {"INSERT INTO my_values (a) SELECT 1", "INSERT INTO my_values (a) SELECT ?"},
        {"my_values (1),(2),(3),(4),(5),(6)", "my_values (?),(?),(?),(?),(?),(?)"},
        {"values2 (1),(2),(3),(4),(5),(6)", "values2 (?),(?),(?),(?),(?),(?)"},
        {"SELECT values FROM t", "SELECT values FROM t"},
        {"x values", "x values"},
        // the list ends at a row that does not close, or at anything between rows but a comma
        {"VALUES (1),(2),(3),(4),(5),(6),(7", "VALUES (?),(?),(?) /* +3 more rows */,(?"},
        {"VALUES (1),(2),(3),(4),(5),(6 x", "VALUES (?),(?),(?),(?),(?),(? x"},
        {"VALUES (1),(2),(3);(4),(5),(6),(7)", "VALUES (?),(?),(?);(?),(?),(?),(?)"},
        {"VALUES (1),(2),(3),(4),(5),(6),x,(7)", "VALUES (?),(?),(?) /* +3 more rows */,x,(?)"},
        // two lists
        {"VALUES (1),(2),(3),(4),(5),(6); INSERT INTO u VALUES (1),(2),(3),(4),(5),(6),(7)",
         "VALUES (?),(?),(?) /* +3 more rows */; INSERT INTO u VALUES (?),(?),(?) /* +4 more rows */"},
        // a list right after a folded list: the ")" before it is not a word byte
        {"VALUES (1),(2),(3),(4),(5),(6)values (1),(2),(3),(4),(5),(6)",
         "VALUES (?),(?),(?) /* +3 more rows */values (?),(?),(?) /* +3 more rows */"},
        // a row that never closes: the scan goes on inside it
        {"VALUES ((1 VALUES (1),(2),(3),(4),(5),(6)", "VALUES ((? VALUES (?),(?),(?) /* +3 more rows */"},
    };
    for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

TEST(NormalizeQuery, ManyUnclosedRowListsStayFast) {
    // Each "values (" here opens a row that never closes; reading every one
    // of them to the end of the text would cost quadratic time.
    std::string sql;
    // 200,000 openings of 8 bytes make 1,600,000 bytes. Reading from each opening to the end would
    // cover 800,000 bytes on average, some 160 billion steps in total.
    for (int i = 0; i < 200000; ++i) sql += "values (";
    const String out = qn::normalize_query(to_string(sql));
    // No row closes, so nothing folds and the text is merely capped. The suffix is measured
    // without its number; 1,600,000 - 16,320 = 1,583,680 bytes are cut away, and those seven
    // digits are the 7 added here.
    EXPECT_EQ(out.size(), qn::QUERY_CUT_BYTES + std::string_view("\xE2\x80\xA6[truncated,  more bytes]").size() + 7);
}

TEST(TruncateQuery, CapsAtACharacterBoundary) {
    const std::string suffix = "\xE2\x80\xA6[truncated, ";
    // The second argument is the number of input bytes expected to survive. When the cut moves
    // back to a character boundary, the reported count grows by the same amount.
    auto check = [&](const std::string& in, size_t kept) {
        const std::string out(qn::truncate_query(to_string(in)));
        EXPECT_EQ(out, in.substr(0, kept) + suffix + std::to_string(in.size() - kept) + " more bytes]");
    };
    String exact(16384, 'a');
    // Taken before the move, because afterwards the source string no longer tells where its buffer
    // was.
    const char* data = exact.data();
    String same = qn::truncate_query(std::move(exact));
    EXPECT_EQ(same.size(), 16384u);
    EXPECT_EQ(same.data(), data);

    // The shortest text that is cut: one byte over the limit loses 16,385 - 16,320 = 65 bytes, as
    // the cut falls below the limit to leave room for the suffix.
    check(std::string(16385, 'a'), 16320);
    check(std::string(20000, 'a'), 16320);
    // Spells the suffix out in full, so that this case does not depend on the arithmetic in check:
    // 20,000 - 16,320 = 3680.
    EXPECT_EQ(std::string(qn::truncate_query(String(20000, 'a'))).substr(16320),
              "\xE2\x80\xA6[truncated, 3680 more bytes]");
    // a three-byte character whose first byte is the 16,320th byte
    check(std::string(16319, 'a') + "\xE2\x82\xAC" + std::string(1000, 'b'), 16319);
    // a two-byte character straddling the cut, one starting right at it, one ending at it
    check(std::string(16319, 'a') + "\xC3\xA9" + std::string(1000, 'b'), 16319);
    // Here the character starts at offset 16,320, so the cut falls just before it; in the next
    // case it fills offsets 16,317 to 16,319 and is kept whole.
    check(std::string(16320, 'a') + "\xE2\x82\xAC" + std::string(1000, 'b'), 16320);
    check(std::string(16317, 'a') + "\xE2\x82\xAC" + std::string(1000, 'b'), 16320);
    // The character covers offsets 16,318 to 16,321, so the cut steps back over two bytes to its
    // start.
    check(std::string(16318, 'a') + "\xF0\x9F\x98\x80" + std::string(1000, 'b'), 16318);
    // normalize_query caps its result
    EXPECT_EQ(norm("SELECT '" + std::string(30000, 'x') + "' FROM t"), "SELECT ? FROM t");
    // The cap applies after the literals are replaced, which is why the 30,000-byte string above
    // leaves no suffix. This long name is no literal and stays: 7 + 20,000 + 7 = 20,014 bytes, of
    // which 3694 are cut away.
    const std::string big = norm("SELECT " + std::string(20000, 'c') + " FROM t");
    EXPECT_EQ(big.substr(16320), suffix + std::to_string(20014 - 16320) + " more bytes]");
}

TEST(NormalizeQuery, UnchangedTextsKeepTheirBuffer) {
    const char* texts[] = {
        "SELECT c1, t2.c3 FROM t2 WHERE x = ? AND y IN (?, ?, ?)",
        "SELECT `a1` FROM `b'2` WHERE `c` = :name",
        "INSERT INTO t VALUES (?),(?),(?),(?),(?)",
        "UPDATE t SET a = ? WHERE b IN (?,?,?,?,?) -",
        "caf\xC3\xA9 \xE2\x82\xAC na\xC3\xAFve t1",
        "",
    };
    for (const char* t : texts) {
        String in = to_string(t);
        in.reserve(200);  // not a short-string buffer
        // Read after reserve, which may move the text to a new buffer. Moving a string with a heap
        // buffer hands the pointer on, while a short string would have its bytes copied and the
        // comparison would fail for no good reason.
        const char* data = in.data();
        String out = qn::normalize_query(std::move(in));
        EXPECT_EQ(out, t);
        EXPECT_EQ(out.data(), data) << t;
    }
    // Texts that only get shorter are rewritten in place.
    const char* shrinking[] = {
        "SELECT * FROM t WHERE a = 'x' AND b = 5 -- comment",
        "SELECT 1 /* hint */ FROM t WHERE id IN (1,2,3,4,5,6,7,8,9,10,11,12,13,14,15)",
        "INSERT INTO t VALUES ('aaaa',1),('bbbb',2),('cccc',3),('dddd',4),('eeee',5),('ffff',6),('gggg',7)",
    };
    // These texts are long enough to live on the heap without reserve. The IN list has fifteen
    // numbers on purpose: its 29 bytes of placeholders fold to 22, whereas a run of six written
    // without blanks would grow from 11 bytes to 21.
    for (const char* t : shrinking) {
        String in = to_string(t);
        const char* data = in.data();
        String out = qn::normalize_query(std::move(in));
        // Makes sure the text was really rewritten; otherwise the pointer check would prove
        // nothing about working in place.
        EXPECT_NE(out, t);
        EXPECT_EQ(out.data(), data) << t;
    }
}

// For WITH, the first parenthesis group that returns to depth 0 ends a table expression; a comma
// after it leads to the next one, anything else is taken as the statement. So "WITH t(x) AS ..."
// ends its group at "(x)" and classifies "AS ...", giving OTHER. If no group closes the answer is
// SELECT, which also covers "WITH" alone and "WITHOUT x". If a group closes and nothing follows,
// the answer is OTHER.
TEST(DetectQueryType, EveryKindAndTheWayToIt) {
    // Kinds are matched by prefix, so "SETTINGS" counts as SET, and the short form of DESCRIBE
    // needs a space after it: a tab or the end of the text gives OTHER. Some literals are split in
    // two, as in "\xC5\xBF" "elect", because the following "e" or "a" would otherwise be read as
    // part of the hex escape.
    const Case cases[] = {
        {"", "OTHER"},
        {"  select 1", "SELECT"},
        {"-- c\n/* d */ update t set a=1", "UPDATE"},
        {"/* never closed", "OTHER"},
        {"-- only a comment", "OTHER"},
        {"-- a\n  -- b\n\t/* c */ /* d */delete from t", "DELETE"},
        {"/**/commit", "COMMIT"},
        {"/*/ show tables", "SHOW"},
        {"DESC t", "DESCRIBE"},
        {"DESC", "OTHER"},
        {"desc\tt", "OTHER"},
        {"describe t", "DESCRIBE"},
        {"SETTINGS", "SET"},
        {"STARTUP", "TRANSACTION"},
        {"begin", "TRANSACTION"},
        {"start transaction", "TRANSACTION"},
        {"INSERT INTO t VALUES (1)", "INSERT"},
        {"Create table t (a int)", "CREATE"},
        {"drop table t", "DROP"},
        {"alter table t add b int", "ALTER"},
        {"truncate t", "TRUNCATE"},
        {"replace into t values (1)", "REPLACE"},
        {"call proc(1)", "CALL"},
        {"commit", "COMMIT"},
        {"rollback", "ROLLBACK"},
        {"set names utf8", "SET"},
        {"show tables", "SHOW"},
        {"explain select 1", "EXPLAIN"},
        {"pragma table_info(t)", "OTHER"},
        {"(select 1)", "OTHER"},
        {"sel", "OTHER"},
        // Unicode blanks around the statement, Unicode upper case of its head
        {"\xC2\xA0\xE3\x80\x80select 1\xE2\x80\xA8", "SELECT"},
        {"\xC5\xBF" "elect 1", "SELECT"},    // long s
        {"\xC4\xB1nsert into t", "INSERT"},  // dotless i
        {"\xEF\xAC\x86" "art", "TRANSACTION"},  // st ligature
        {"se\xE1\xBA\x97 x", "SET"},         // t with diaeresis: T and a combining mark
        {"\xC3\xA9lect", "OTHER"},
        // WITH
        {"WITH a AS (SELECT 1), b AS (SELECT (2)) DELETE FROM t", "DELETE"},
        {"WITH a AS (SELECT 1)", "OTHER"},
        {"WITH", "SELECT"},
        {"with ", "SELECT"},
        {"WITH a AS (SELECT (1)", "SELECT"},
        {"WITH t(x) AS (SELECT 1) SELECT x FROM t", "OTHER"},
        {"with a as (select 1)  ,\n b as (select 2) insert into t select * from b", "INSERT"},
        {"with a as (select 1) update t set x = 1", "UPDATE"},
        {"/* c */ WITH a AS (SELECT 1) SELECT * FROM a", "SELECT"},
        {"w\xC4\xB1th a as (select 1) update t", "UPDATE"},
        {"WITH a AS (SELECT 1) \xC2\xA0 delete from t", "DELETE"},
        {"WITHOUT x", "SELECT"},
        {"WITH ) a AS (SELECT 1) CALL p", "SELECT"},  // the depth never comes back to 0
    };
    for (const auto& c : cases) EXPECT_EQ(qn::detect_query_type(c.in), c.out) << c.in;
}

TEST(ClassifyKeyword, PrefixTable) {
    // No trimming or case folding happens at this level: "select" and " SELECT" both give OTHER. A
    // caller has to strip and upper-case the text first.
    const Case cases[] = {
        {"SELECT", "SELECT"},     {"SELECTED", "SELECT"}, {"INSERT", "INSERT"},     {"UPDATE", "UPDATE"},
        {"DELETE", "DELETE"},     {"CREATE", "CREATE"},   {"DROP", "DROP"},         {"ALTER", "ALTER"},
        {"TRUNCATE", "TRUNCATE"}, {"REPLACE", "REPLACE"}, {"CALL", "CALL"},         {"BEGIN", "TRANSACTION"},
        {"START", "TRANSACTION"}, {"COMMIT", "COMMIT"},   {"ROLLBACK", "ROLLBACK"}, {"SET", "SET"},
        {"SHOW", "SHOW"},         {"DESCRIBE", "DESCRIBE"}, {"DESC X", "DESCRIBE"}, {"DESC", "OTHER"},
        {"EXPLAIN", "EXPLAIN"},   {"", "OTHER"},          {"select", "OTHER"},      {" SELECT", "OTHER"},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::classify_keyword(c.in), c.out) << c.in;
    // One static text per kind, whichever way it was reached.
    EXPECT_EQ(qn::classify_keyword("SELECT").data(), qn::detect_query_type("with a as (b) select").data());
    // Compares addresses, not characters: two different keywords of the same kind have to yield
    // the very same static text.
    EXPECT_EQ(qn::classify_keyword("BEGIN").data(), qn::detect_query_type("start").data());
    EXPECT_EQ(qn::classify_keyword("x").data(), qn::detect_query_type("").data());
}

TEST(AbbreviateJson, LongArraysAreCut) {
    // Items are counted by the commas directly inside an array. In "[[1,2,3,4,5,6],1,2,3,4,5]" the
    // outer array has six items and is cut, and the inner one is kept whole as one of the first
    // three. In "[[1,2,3,4,5,6],2]" the outer array is short, so the inner one is cut. The marker
    // brings its own "]", which is why an unclosed long array comes back closed while an unclosed
    // object around it stays open.
    const Case cases[] = {
        {"[1,2,3,4,5]", "[1,2,3,4,5]"},
        {"[1,2,3,4,5,6]", "[1,2,3, " + M(3) + "]"},
        {"[1,2,3,4,5,6,7]", "[1,2,3, " + M(4) + "]"},
        {R"({"a":[1,2,3,4,5,6],"b":{"c":1}})", R"({"a":[1,2,3, )" + M(3) + R"(],"b":{"c":1}})"},
        {"[[1,2,3,4,5,6],2]", "[[1,2,3, " + M(3) + "],2]"},
        {"[[1,2,3,4,5,6],1,2,3,4,5]", "[[1,2,3,4,5,6],1,2, " + M(3) + "]"},
        {"[[1,2,3,4,5,6],[7,8,9,10,11,12,13]]", "[[1,2,3, " + M(3) + "],[7,8,9, " + M(4) + "]]"},
        {"[1,2,3,[4,5,6,7,8,9],5,6]", "[1,2,3, " + M(3) + "]"},
        {R"([{"a":1,"b":2},{"a":3},{},[],null,true])", R"([{"a":1,"b":2},{"a":3},{}, )" + M(3) + "]"},
        // objects are never cut themselves
        {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})"},
        {R"({"a":{"b":[{"c":[1,2,3,4,5,6]}]}})", R"({"a":{"b":[{"c":[1,2,3, )" + M(3) + "]}]}}"},
        // commas and brackets inside strings, also after escaped quotes
        {R"(["a,b,c,d,e,f"])", R"(["a,b,c,d,e,f"])"},
        {R"(["[1,2,3,4,5,6]", ",,,,,"])", R"(["[1,2,3,4,5,6]", ",,,,,"])"},
        {R"(["x\",[,,,,,", 1])", R"(["x\",[,,,,,", 1])"},
        {R"(["\\",1,2,3,4,5])", R"(["\\",1,2, )" + M(3) + "]"},
        {R"({"k\"]":"[,,,,,,"})", R"({"k\"]":"[,,,,,,"})"},
        {R"(["a]b","c,d","e","f","g","h"])", R"(["a]b","c,d","e", )" + M(3) + "]"},
        // an array that never closes runs to the end
        {"[1,2,3,4,5,6", "[1,2,3, " + M(3) + "]"},
        {"{\"a\":[1,2,3,4,5,6,7", "{\"a\":[1,2,3, " + M(4) + "]"},
        {"", ""},
        {"\"text\"", "\"text\""},
    };
    for (const auto& c : cases) EXPECT_EQ(abbrev(c.in), c.out) << c.in;

    // Deep nesting: one pass, no recursion.
    const size_t depth = 8000;
    // Each outer array has a single item, so the search goes down to the innermost one. The depth
    // keeps the result, 8000 + 19 + 8000 = 16,019 bytes, under the cap, which would otherwise hide
    // the closing brackets.
    const std::string deep = std::string(depth, '[') + "1,2,3,4,5,6" + std::string(depth, ']');
    EXPECT_EQ(abbrev(deep), std::string(depth, '[') + "1,2,3, " + M(3) + std::string(depth, ']'));

    // The input is far over the cap but the result is tiny, so this also shows that the cap is
    // applied after the arrays are cut.
    std::string many = "[";
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(abbrev(many + "]"), "[0,1,2, " + M(9997) + "]");
}

TEST(AbbreviateJson, CapsAndKeepsBuffers) {
    std::string big = "{\"s\":\"" + std::string(20000, 'x') + "\",\"a\":[1,2,3,4,5,6]}";
    // The suffix counts bytes of the shortened text, not of the input. Here the input has 20,026
    // bytes, the array grows from 13 to 21, and 20,034 - 16,320 = 3714 bytes are reported.
    const size_t shortened = big.size() - std::string("[1,2,3,4,5,6]").size() + std::string("[1,2,3, " + M(3) + "]").size();
    EXPECT_EQ(abbrev(big), big.substr(0, 16320) + "\xE2\x80\xA6[truncated, " + std::to_string(shortened - 16320) + " more bytes]");

    // The second and third texts hold five commas, enough for a long array, but they separate
    // object members or are spread over nested arrays. A total count of commas must not lead to a
    // cut or a new buffer.
    for (const char* t : {"[1,2,3,4,5]", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":[1]})", "[[1,2],[3,4],[5,6]]"}) {
        String in = to_string(t);
        in.reserve(100);
        const char* data = in.data();
        String kept = qn::abbreviate_json(std::move(in));
        EXPECT_EQ(kept, t);
        EXPECT_EQ(kept.data(), data) << t;
    }
}

// ---------------------------------------------------------------------------
// Straightforward implementations of the same rules, for comparison on
// generated texts.
// ---------------------------------------------------------------------------

uint32_t last_code_point(const std::string& s) {
    // The text must not be empty, or the subtraction wraps around; ref_literals tests for that
    // first. The loop steps back over continuation bytes (10xxxxxx) to the lead byte.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
    // The distance from the lead byte to the end is the length of the character, given valid
    // UTF-8. For C2 A0 that is two bytes: (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    switch (s.size() - i) {
        case 1: return p[0];
        case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
}

bool white_space(uint32_t c) {
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
// Narrower than white_space on purpose of the rules: a no-break space makes the next number a
// literal, yet between placeholders or rows it ends the run.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string ref_literals(const std::string& s) {
    std::string out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '\'' || c == '"') {
            ++i;
            while (i < n) {
                // The escape is tested before the quote, and a doubled quote before a closing one,
                // so neither ends the string early. A backslash as the last byte puts i one past
                // n, which the "i < n" tests tolerate.
                if (s[i] == '\\') i += 2;
                else if (s[i] == c && i + 1 < n && s[i + 1] == c) i += 2;
                else if (s[i] == c) { ++i; break; }
                else ++i;
            }
            out += '?';
        } else if (c == '`') {
            out += c;
            ++i;
            // Copies through the closing backquote, or to the end if there is none, so that
            // quotes, digits and comment marks inside a name are not interpreted.
            while (i < n) {
                out += s[i];
                if (s[i++] == '`') break;
            }
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            // Stops in front of the line feed, which is then copied and keeps the lines apart.
            // This branch comes before the number branch, so "x--1" is a comment and not a
            // negative number.
            i += 2;
            while (i < n && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const size_t close = s.find("*/", i + 2);
            if (close == std::string::npos) break;
            out += ' ';
            i = close + 2;
        } else if (digit(c) || (c == '-' && i + 1 < n && digit(s[i + 1]))) {
            // The empty test has to come first, since the other two read the last character of the
            // output. Digits inside a name fail the test one by one: in "t12" the 1 follows "t"
            // and the 2 follows "1".
            const bool literal = out.empty() || white_space(last_code_point(out)) ||
                                 std::string_view("=<>!,()+-*/%").find(out.back()) != std::string_view::npos;
            if (literal) {
                if (c == '-') ++i;
                ++i;
                while (i < n && (digit(s[i]) || s[i] == '.')) ++i;
                out += '?';
            } else {
                out += c;
                ++i;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string ref_runs(const std::string& s) {
    // A mere shortcut: with fewer than six placeholders no run can be long enough.
    if (std::count(s.begin(), s.end(), '?') < 6) return s;
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '?') {
            out += s[i++];
            continue;
        }
        // end stays one past the last accepted "?" while t reads ahead over blanks and a comma. If
        // no further "?" follows, the text read ahead is still uncopied and comes out unchanged.
        size_t end = i + 1, j = 1;
        for (;;) {
            size_t t = end;
            while (t < s.size() && blank(s[t])) ++t;
            if (t >= s.size() || s[t] != ',') break;
            ++t;
            while (t < s.size() && blank(s[t])) ++t;
            if (t >= s.size() || s[t] != '?') break;
            end = t + 1;
            ++j;
        }
        if (j >= 6) {
            out += "?, ?, ? /* +" + std::to_string(j - 3) + " more */";
            i = end;
        } else {
            // Copies just the first "?" of a short run. The rest is read again as an even shorter
            // run, so it cannot reach six later.
            out += s[i++];
        }
    }
    return out;
}

std::string ref_rows(const std::string& s) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    size_t copied = 0, i = 0;
    while (i + 6 <= s.size()) {
        std::string w = s.substr(i, 6);
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The length test before the last condition guards the read of s[i + 6]. The word tests on
        // both sides rule out "my_values" and "values2".
        if (w != "values" || (i > 0 && word(s[i - 1])) || i + 6 >= s.size() || word(s[i + 6])) {
            ++i;
            continue;
        }
        size_t t = i + 6;
        while (t < s.size() && blank(s[t])) ++t;
        if (t >= s.size() || s[t] != '(') {
            i += 6;
            continue;
        }
        const size_t open = t;
        // k counts closed rows, third is the end of the third row and last the end of the latest
        // closed one. An open row changes none of them, so it is left out of the fold.
        size_t k = 0, third = 0, last = 0;
        for (;;) {
            // t stands on "(", so depth is at least 1 before a ")" can lower it. An end of 0 can
            // mean "not closed" because a real end lies beyond the word before the row.
            size_t depth = 0, r = t, end = 0;
            for (; r < s.size(); ++r) {
                if (s[r] == '(') ++depth;
                else if (s[r] == ')' && --depth == 0) { end = r + 1; break; }
                else if (s[r] == '`') {
                    // Jumps over a backquoted name, so the ")" in `a)b` closes nothing. Without a
                    // second backquote the row counts as open.
                    const size_t q = s.find('`', r + 1);
                    if (q == std::string::npos) break;
                    r = q;
                }
            }
            if (!end) break;
            ++k;
            if (k == 3) third = end;
            last = end;
            t = end;
            while (t < s.size() && blank(s[t])) ++t;
            if (t >= s.size() || s[t] != ',') break;
            ++t;
            while (t < s.size() && blank(s[t])) ++t;
            if (t >= s.size() || s[t] != '(') break;
        }
        if (k >= 6) {
            // Writes everything up to the third row and the marker; moving copied to last then
            // drops the fourth and later rows.
            out += s.substr(copied, third - copied) + " /* +" + std::to_string(k - 3) + " more rows */";
            copied = last;
        }
        // If not even the first row closed, the scan goes on at its "(", so that a list inside it
        // is still found. Otherwise it continues behind the last closed row.
        i = k ? last : open;
    }
    return out + s.substr(copied);
}

std::string ref_json(const std::string& s) {
    std::string out;
    size_t copied = 0, i = 0;
    const size_t n = s.size();
    // Leaves p on the closing quote, and the caller steps past it. An escaped character is skipped
    // unread; on an unterminated string p may end up beyond n.
    auto skip_string = [&](size_t& p) {
        for (++p; p < n && s[p] != '"'; ++p)
            if (s[p] == '\\') ++p;
    };
    while (i < n) {
        if (s[i] == '"') {
            skip_string(i);
            ++i;
        } else if (s[i] == '[') {
            // depth starts at 1 for the bracket at i, so commas at depth 1 separate this array's
            // own items. Either kind of closing bracket lowers the depth, without a check that it
            // matches the opener.
            size_t depth = 1, k = 0, third = 0, p = i + 1;
            for (; p < n; ++p) {
                const char c = s[p];
                if (c == '"') skip_string(p);
                else if (c == '[' || c == '{') ++depth;
                else if ((c == ']' || c == '}') && --depth == 0) { ++p; break; }
                else if (c == ',' && depth == 1 && ++k == 3) third = p;
            }
            // Five commas mean six items. k commas separate k + 1 items and three are kept, which
            // leaves k - 2: seven items have six commas and give "+4".
            if (k >= 5) {
                out += s.substr(copied, third - copied) + ", " + M(static_cast<int>(k - 2)) + "]";
                // Moving i along with copied keeps arrays within the kept items from being
                // examined. The min is needed because an unterminated string can carry p past the
                // end.
                copied = i = std::min(p, n);
            } else {
                // Steps over the bracket alone, so arrays nested in this short one get their turn.
                ++i;
            }
        } else {
            ++i;
        }
    }
    return out + s.substr(std::min(copied, n));
}

std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, size_t count) {
    std::string s;
    // Takes the generator's raw output modulo the piece count. The sequence of std::mt19937 is
    // fixed by the standard while that of the library's distributions is not, so a given seed
    // yields the same texts everywhere.
    for (size_t i = 0; i < count; ++i) s += pieces[rng() % pieces.size()];
    return s;
}

TEST(NormalizeQuery, AgreesWithAPlainReadingOnGeneratedTexts) {
    // Ready-made rows, runs and keyword spellings are among the pieces because single characters
    // would seldom line up into six rows or placeholders.
    const std::vector<std::string> pieces = {
        "'", "\"", "`", "\\", "-", "--", "/*", "*/", "*", "/", "1", "23", ".", "e", "\n", " ", "\t", "=", ",", "(",
        ")", "?", "?,", ", ", "values", "VALUES ", "Values(", "x", "_", "\xC2\xA0", "\xE2\x80\xA8", "\xC3\xA9", "a1",
        "(?,?)", ",(?)", "(1),", "?,?,?,?,?,?",
    };
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_text(rng, pieces, 1 + rng() % 40);
        // The order matters: literals have to become "?" before runs can be counted, and lists
        // inside rows are folded before the rows are. With at most 40 pieces of at most 11 bytes
        // the result stays far below the cap.
        const std::string expected = ref_rows(ref_runs(ref_literals(in)));
        // ASSERT stops at the first mismatch, so one broken rule does not produce thousands of
        // reports.
        ASSERT_EQ(norm(in), expected) << in;
    }
}

TEST(AbbreviateJson, AgreesWithAPlainReadingOnGeneratedTexts) {
    // The comma appears three times to make it more likely to be drawn, as an array needs five of
    // its own to be cut.
    const std::vector<std::string> pieces = {"[", "]", "{", "}", ",", ",", ",", "1", "\"", "\\", "\\\"", "\"a\"", ":", "[1,2,3,4,5,6]", " "};
    std::mt19937 rng(54321);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_text(rng, pieces, 1 + rng() % 40);
        ASSERT_EQ(abbrev(in), ref_json(in)) << in;
    }
}

}  // namespace
}  // namespace callvane
