// What a call-detail recorder is and what it may use.
//
// The dispatch (zend/trace_callbacks.cpp) walks one table, TRACED_TABLE: a
// row per traced function name with its group flag, its begin recorder, its
// end rule and the constants its recorder reads (RowArgs). A row whose
// recorder is null is traced (classified, cached) but records nothing yet.
//
// Adding a traced function:
//   1. give it a row in TRACED_TABLE: its name as the engine displays it
//      (class, "::" and the method as declared), its group flag, its
//      recorder and end rule (null for none) and the RowArgs they read;
//      raise the count in the static_assert beside the table and the
//      group's count in zend/trace_callbacks_test.cpp;
//   2. when no recorder declared below fits (one that differs only in a
//      source word, a query type, a phase, a key or an argument position
//      fits: those come from the row), write one with the signature
//      `Recorder` in the file of its group: calldetail/db_recorders.cpp,
//      file_http_recorders.cpp, document_recorders.cpp or
//      store_recorders.cpp; one that must call into the engine itself
//      goes under zend/calldetail/ (as curl_exec's, in
//      http_engine_reads.cpp), with a stand-in under testing/ for the unit
//      tests (testing/fake_http_reads.cpp). Declare it at the end of this
//      header, in its file's group.
// Nothing else in the dispatch changes. The dispatch tests the row's group
// flag in thread_cells().active_feature_flags before it calls the
// recorder, so a recorder does not test it again; rows without a flag (0)
// always run.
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

// The constants a TRACED_TABLE row gives its recorder, so that one recorder
// serves every row that differs only in them. A recorder reads the fields
// its declaration names; the others stay empty. The texts are views of the
// static table, so recorders store them as fixed texts.
struct RowArgs {
    std::string_view source = {};      // the "source" word
    std::string_view query_type = {};  // a fixed "query_type"; empty: the method name (query_type_of)
    MetaKey key = {};                  // the key an argument is recorded under
    uint32_t position = 0;             // that argument's number (from 1)
    std::string_view phase = {};       // "query_phase"; empty: none
};
inline constexpr RowArgs NO_ROW_ARGS{};

// One traced call as a recorder sees it.
struct TracedCall {
    const void* execute_data = nullptr;   // zend_execute_data* of the call
    std::string_view name;                // its traced name, exactly as in TRACED_TABLE
    uint64_t flags = 0;                   // thread_cells().active_feature_flags: the combined flags of the open spans
    const RowArgs& args = NO_ROW_ARGS;    // the constants of its row
};

// "query_type" of a call: its row's query_type, or else the part of the
// traced name after "::", with its letter case (a view of the static table
// as well, stored as a fixed text).
inline std::string_view query_type_of(const TracedCall& call) noexcept {
    if (!call.args.query_type.empty()) return call.args.query_type;
    const size_t sep = call.name.rfind("::");
    return sep == std::string_view::npos ? call.name : call.name.substr(sep + 2);
}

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
// Recorders, by the file they are in (the table in trace_callbacks.cpp names
// them). Where a recorder reads RowArgs, its comment names the fields.

// Two that serve rows of several groups. The text of argument args.position
// under args.key (fread, the process functions, sleep, usleep):
inline void record_arg_under_key(Symbol& frame, const TracedCall& call) {
    record_arg_text(frame, call.args.key, call.execute_data, call.args.position);
}
// "source" = args.source and query_type_of, nothing else (Redis mGet, mSet;
// Memcached getMulti, setMulti, flush; MongoDB insertOne, insertMany).
inline void record_source_and_type(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", call.args.source);
    frame.set_meta_fixed("query_type", query_type_of(call));
}

// Database (calldetail/db_recorders.cpp).
void record_pdo_connect(Symbol& frame, const TracedCall& call);
void record_mysqli_connect(Symbol& frame, const TracedCall& call);
// SQL call: "source" = args.source; "query_type" and the normalised "query"
// from string argument args.position; "query_phase" = args.phase unless it
// is empty. PDO::query, PDO::exec, PDO::prepare, mysqli::query, mysql_query,
// mysqli_query.
void record_sql_call(Symbol& frame, const TracedCall& call);
void record_statement_execute(Symbol& frame, const TracedCall& call);
void record_statement_fetch(Symbol& frame, const TracedCall& call);
void end_pdo_query(const Symbol& frame, const TracedCall& call, const void* return_value);
void end_pdo_prepare(const Symbol& frame, const TracedCall& call, const void* return_value);
void end_statement_false_ends(const Symbol& frame, const TracedCall& call, const void* return_value);  // execute, fetch, ...
void end_statement_fetch_all(const Symbol& frame, const TracedCall& call, const void* return_value);

// Files, curl, Guzzle, AWS (calldetail/file_http_recorders.cpp; curl_exec
// in zend/calldetail/http_engine_reads.cpp).
void record_path(Symbol& frame, const TracedCall& call);  // "path" = cut of argument 1
void record_fopen(Symbol& frame, const TracedCall& call);
void record_copy_rename(Symbol& frame, const TracedCall& call);
void record_resource_location(Symbol& frame, const TracedCall& call);  // file_get_contents
void record_file_put_contents(Symbol& frame, const TracedCall& call);
void record_payload_bytes(Symbol& frame, const TracedCall& call);  // fwrite, fputs
void record_curl_exec(Symbol& frame, const TracedCall& call);
void record_curl_multi_exec(Symbol& frame, const TracedCall& call);
void record_curl_multi_select(Symbol& frame, const TracedCall& call);
void record_guzzle_request(Symbol& frame, const TracedCall& call);  // request, requestAsync
void record_aws_execute(Symbol& frame, const TracedCall& call);
// The string property "name" of an object argument (read in its own class's scope).
std::optional<String> object_name_property(const void* zval);

// MongoDB and Elasticsearch (calldetail/document_recorders.cpp).
// "source" = args.source, query_type_of, "query" = JSON of argument 1.
void record_document_query(Symbol& frame, const TracedCall& call);
// "source" = "mongodb", query_type_of, the text of argument 1 under
// args.key, "query" = JSON of argument 2. executeQuery, executeCommand and
// its three kin.
void record_mongo_targeted(Symbol& frame, const TracedCall& call);
void record_mongo_bulk_write(Symbol& frame, const TracedCall& call);

// Caches, mail, processes, sleep (calldetail/store_recorders.cpp).
// "source" = args.source, query_type_of, "key" = text of argument 1.
void record_cache_call(Symbol& frame, const TracedCall& call);
// record_cache_call, then "field" = text of argument 2. Redis hGet, hSet, hDel.
void record_cache_hash(Symbol& frame, const TracedCall& call);
void record_mail(Symbol& frame, const TracedCall& call);
void record_time_nanosleep(Symbol& frame, const TracedCall& call);

}  // namespace callvane::trace_callbacks
