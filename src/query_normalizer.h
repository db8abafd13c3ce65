// SQL texts of traced database calls turned into stable grouping texts, the
// kind of statement they are, and the shortening of JSON texts of document
// and search queries. Pure text functions without state.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane::query_normalizer {

// Texts longer than this are cut by truncate_query.
inline constexpr size_t MAX_QUERY_BYTES = 16384;
// Where the cut falls (at the last character boundary at or below it).
inline constexpr size_t QUERY_CUT_BYTES = 16320;

// Replaces quoted and numeric literals by "?", drops comments, folds runs of
// six or more placeholders and VALUES lists of six or more rows, and caps the
// result with truncate_query. Takes the text over; a text that needs no
// change comes back as the same buffer, and the work is done in place
// wherever the result is no longer than what it replaces.
String normalize_query(String sql);

// The kind of statement: one of the 18 texts "SELECT", "INSERT", "UPDATE",
// "DELETE", "CREATE", "DROP", "ALTER", "TRUNCATE", "REPLACE", "CALL",
// "TRANSACTION", "COMMIT", "ROLLBACK", "SET", "SHOW", "DESCRIBE", "EXPLAIN",
// "OTHER". Looks past leading comments and through WITH clauses. The result
// views static storage; equal results view the same bytes.
std::string_view detect_query_type(std::string_view sql);

// A text of at most MAX_QUERY_BYTES bytes comes back unchanged; a longer one
// is cut at the last character boundary at or below QUERY_CUT_BYTES and gets
// "…[truncated, N more bytes]" (N = bytes cut away).
String truncate_query(String text);

// Statement kind by plain prefix tests on an upper-case text.
std::string_view classify_keyword(std::string_view upper);

// Every JSON array of six or more items cut to its first three items and a
// string element "…+N more" (N items left out); arrays nested in the kept
// items stay as they are, those in short arrays and in objects are examined.
// The result is capped with truncate_query. A text without a long array
// comes back as the same buffer.
String abbreviate_json(String json);

}  // namespace callvane::query_normalizer
