// What a call-detail recorder is and what it may use.
//
// The dispatch (zend/trace_callbacks.cpp) walks one table, TRACED_TABLE: a
// row per traced function name with its group flag, its begin recorder and
// its end rule. A row whose recorder is null is traced (classified, cached)
// but records nothing yet.
//
// Adding recorders for a group:
//   1. write them in their own source file (e.g. zend/cache_recorders.cpp),
//      with the signature `Recorder` below; declare them at the end of this
//      header (one line each);
//   2. put their names into the group's rows of TRACED_TABLE in
//      trace_callbacks.cpp. Nothing else in the dispatch changes.
// The dispatch tests the row's group flag in ACTIVE_FEATURE_FLAGS before it
// calls the recorder, so a recorder does not test it again; rows without a
// flag (0) always run.
//
// A recorder runs inside call begin, before the PHP function runs, with the
// profiler's re-entrancy guard set: PHP functions it calls (json_encode,
// curl_getinfo through zend::utils) are not profiled. The engine may end the
// request by longjmp inside such a call (fatal error, memory limit): keep no
// object whose destructor matters (locks, counts) alive across it; a leaked
// text is the worst that may happen.
//
// This header includes no engine header; the argument readers are
// implemented against the engine in zend/calldetail/call_args.cpp and by the fake
// engine for unit tests (testing/fake_call_args.cpp, over testing::FakeFrame).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"
#include "structs/symbol.h"
#include "zend/calldetail/json_abbrev.h"

namespace callvane::trace_callbacks {

// One traced call as a recorder sees it.
struct TracedCall {
    const void* execute_data = nullptr;  // zend_execute_data* of the call
    std::string_view name;               // its traced name, exactly as in TRACED_TABLE
    uint64_t flags = 0;                  // ACTIVE_FEATURE_FLAGS (combined flags of the open spans)
};

// Begin side: attaches metadata to `frame` (frame.set_meta*).
using Recorder = void (*)(Symbol& frame, const TracedCall& call);
// End side: `frame` is the ended call's frame (with the metadata its begin
// attached), `return_value` the call's zval* result cell, or null. Runs for
// every span frame with call detail, whatever the flags; writes no metadata.
using EndRule = void (*)(const Symbol& frame, const TracedCall& call, const void* return_value);

// ---------------------------------------------------------------------------
// Reading a call's arguments (argument numbers count from 1). Every reader
// finds argument N where the engine keeps it: for a user function called
// with more arguments than it declares, the extra ones lie behind its
// compiled variables and temporaries, not in the N-th slot.

// Number of arguments the caller passed.
uint32_t arg_count(const void* execute_data) noexcept;
// The zval* of argument n, or null when fewer than n were passed.
const void* arg(const void* execute_data, uint32_t n) noexcept;
// String argument n: its text (empty when not valid UTF-8); none when the
// argument is missing or not a string (a reference to a string included).
std::optional<String> string_arg(const void* execute_data, uint32_t n);
// Byte length of string argument n (whatever its bytes); none as above.
std::optional<size_t> string_arg_length(const void* execute_data, uint32_t n) noexcept;
// Text of a value by its engine type under `key`: a string's bytes (empty
// when not valid UTF-8), "null", "false", "true", an integer in decimal, a
// double as its shortest round-trip decimal without exponent ("NaN", "inf",
// "-inf"), "Array", "Object", "Resource", "Reference", else "undefined".
// Nothing for a null `zval`.
void record_zval_meta(Symbol& frame, MetaKey key, const void* zval);
// Text of argument n under `key`; nothing when it was not passed.
inline void record_arg_text(Symbol& frame, MetaKey key, const void* execute_data, uint32_t n) {
    record_zval_meta(frame, key, arg(execute_data, n));
}
// JSON of argument n (abbreviated); none when it was not passed or has no JSON.
inline std::optional<String> json_arg(const void* execute_data, uint32_t n) {
    const void* a = arg(execute_data, n);
    if (!a) return std::nullopt;
    return query_normalizer::encode_json_abbreviated(a);
}
// The call's object (zend_object*), or null for a call without one.
void* this_object(const void* execute_data) noexcept;
// Tests of a result cell (false for null).
bool value_is_object(const void* zval) noexcept;
// The object (zend_object*) a result cell holds, or null.
void* value_object(const void* zval) noexcept;
bool value_is_false(const void* zval) noexcept;
bool value_is_string(const void* zval) noexcept;

// Cut of file paths and URLs (location::cut): a URL without user
// information and fragment; ends before the first "?"; longer than 200
// bytes, "..." and the last 197 bytes (moved forward to a character start).
String shorten_location(String text);

// ---------------------------------------------------------------------------
// Recorders (one line each; the table in trace_callbacks.cpp names them).

// Database (calldetail/db_recorders.cpp).
// "source" = source; "query_type" and the normalised "query" from string
// argument `position`; "query_phase" = phase unless it is empty.
void record_sql_call(Symbol& frame, const TracedCall& call, std::string_view source, uint32_t position,
                     std::string_view phase);
void record_pdo_connect(Symbol& frame, const TracedCall& call);
void record_mysqli_connect(Symbol& frame, const TracedCall& call);
void record_pdo_query(Symbol& frame, const TracedCall& call);     // PDO::query, PDO::exec
void record_pdo_prepare(Symbol& frame, const TracedCall& call);
void record_mysqli_method_query(Symbol& frame, const TracedCall& call);  // mysqli::query
void record_mysql_query(Symbol& frame, const TracedCall& call);
void record_mysqli_query(Symbol& frame, const TracedCall& call);  // mysqli_query(link, sql)
void record_statement_execute(Symbol& frame, const TracedCall& call);
void record_statement_fetch(Symbol& frame, const TracedCall& call);
void end_pdo_query(const Symbol& frame, const TracedCall& call, const void* return_value);
void end_pdo_prepare(const Symbol& frame, const TracedCall& call, const void* return_value);
void end_statement_false_ends(const Symbol& frame, const TracedCall& call, const void* return_value);  // execute, fetch, ...
void end_statement_fetch_all(const Symbol& frame, const TracedCall& call, const void* return_value);

// Files, curl, Guzzle, AWS (calldetail/file_http_recorders.cpp).
void record_path(Symbol& frame, const TracedCall& call);  // "path" = cut of argument 1
void record_fopen(Symbol& frame, const TracedCall& call);
void record_copy_rename(Symbol& frame, const TracedCall& call);
void record_resource_location(Symbol& frame, const TracedCall& call);  // file_get_contents
void record_file_put_contents(Symbol& frame, const TracedCall& call);
void record_payload_bytes(Symbol& frame, const TracedCall& call);  // fwrite, fputs
void record_fread(Symbol& frame, const TracedCall& call);
void record_curl_exec(Symbol& frame, const TracedCall& call);
void record_curl_multi_exec(Symbol& frame, const TracedCall& call);
void record_curl_multi_select(Symbol& frame, const TracedCall& call);
void record_guzzle_request(Symbol& frame, const TracedCall& call);  // request, requestAsync
void record_aws_execute(Symbol& frame, const TracedCall& call);
// The string property "name" of an object argument (read in its own class's scope).
std::optional<String> object_name_property(const void* zval);

// MongoDB and Elasticsearch (calldetail/document_recorders.cpp).
void record_mongo_find(Symbol& frame, const TracedCall& call);  // find, findOne
void record_mongo_distinct(Symbol& frame, const TracedCall& call);
void record_mongo_aggregate(Symbol& frame, const TracedCall& call);
void record_mongo_count(Symbol& frame, const TracedCall& call);
void record_mongo_update(Symbol& frame, const TracedCall& call);  // updateOne, updateMany
void record_mongo_delete(Symbol& frame, const TracedCall& call);  // deleteOne, deleteMany
void record_mongo_insert(Symbol& frame, const TracedCall& call);  // insertOne, insertMany
void record_mongo_execute_query(Symbol& frame, const TracedCall& call);
void record_mongo_bulk_write(Symbol& frame, const TracedCall& call);
void record_mongo_command(Symbol& frame, const TracedCall& call);  // executeCommand and its three kin
void record_es_own_name(Symbol& frame, const TracedCall& call);    // search, index, get, bulk, count, scroll
void record_es_delete(Symbol& frame, const TracedCall& call);      // delete, deleteByQuery
void record_es_update(Symbol& frame, const TracedCall& call);      // update, updateByQuery

// Caches, mail, processes, sleep (calldetail/store_recorders.cpp).
void record_redis_key(Symbol& frame, const TracedCall& call);
void record_redis_hash(Symbol& frame, const TracedCall& call);   // hGet, hSet, hDel
void record_redis_multi(Symbol& frame, const TracedCall& call);  // mGet, mSet
void record_memcached_key(Symbol& frame, const TracedCall& call);
void record_memcached_multi(Symbol& frame, const TracedCall& call);  // getMulti, setMulti, flush
void record_mail(Symbol& frame, const TracedCall& call);
void record_command(Symbol& frame, const TracedCall& call);  // exec, system, shell_exec, passthru, proc_open
void record_sleep(Symbol& frame, const TracedCall& call);
void record_usleep(Symbol& frame, const TracedCall& call);
void record_time_nanosleep(Symbol& frame, const TracedCall& call);

}  // namespace callvane::trace_callbacks
