#include "zend/trace_callbacks.h"

#include "calldetail/frame_watch.h"

#include <mutex>

#include "argument_capture.h"
#include "common/alloc.h"
#include "common/hash.h"
#include "flags.h"
#include "interning/func_name_pool.h"
#include "calldetail/location_cut.h"
#include "structs/symbol.h"
#include "zend/engine.h"
#include "zend/calldetail/statement_map.h"
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

using F = CallvaneFeatureFlags;

struct Row {
    std::string_view name;
    uint64_t flag;      // group flag tested in thread_cells().active_feature_flags; 0 for none
    Recorder begin;     // null: traced, no detail recorded yet
    EndRule end;        // null: nothing at call end
    RowArgs args = {};  // the constants `begin` and `end` read (TracedCall::args)
};

// TRACED_TABLE: every traced name, exact and case-sensitive, grouped by the
// flag its recorder needs. See calldetail/trace_recorders.h for adding a
// traced function and for what each recorder reads of its row's args.
constexpr Row TRACED_TABLE[] = {
    // files
    {"fopen", F::FILE_OPERATIONS, record_fopen, nullptr},
    {"file_get_contents", F::FILE_OPERATIONS, record_resource_location, nullptr},
    {"file_put_contents", F::FILE_OPERATIONS, record_file_put_contents, nullptr},
    {"readfile", F::FILE_OPERATIONS, record_path, nullptr},
    {"file", F::FILE_OPERATIONS, record_path, nullptr},
    {"unlink", F::FILE_OPERATIONS, record_path, nullptr},
    {"is_file", F::FILE_OPERATIONS, record_path, nullptr},
    {"is_dir", F::FILE_OPERATIONS, record_path, nullptr},
    {"file_exists", F::FILE_OPERATIONS, record_path, nullptr},
    {"filesize", F::FILE_OPERATIONS, record_path, nullptr},
    {"filemtime", F::FILE_OPERATIONS, record_path, nullptr},
    {"mkdir", F::FILE_OPERATIONS, record_path, nullptr},
    {"rmdir", F::FILE_OPERATIONS, record_path, nullptr},
    {"touch", F::FILE_OPERATIONS, record_path, nullptr},
    {"copy", F::FILE_OPERATIONS, record_copy_rename, nullptr},
    {"rename", F::FILE_OPERATIONS, record_copy_rename, nullptr},
    {"fread", F::FILE_OPERATIONS, record_arg_under_key, nullptr, {.key = "size", .position = 2}},
    {"fwrite", F::FILE_OPERATIONS, record_payload_bytes, nullptr},
    {"fputs", F::FILE_OPERATIONS, record_payload_bytes, nullptr},
    // HTTP
    {"curl_exec", F::HTTP, record_curl_exec, nullptr},
    {"curl_multi_exec", F::HTTP, record_curl_multi_exec, nullptr},
    {"curl_multi_select", F::HTTP, record_curl_multi_select, nullptr},
    {"GuzzleHttp\\Client::request", F::HTTP, record_guzzle_request, nullptr},
    {"GuzzleHttp\\Client::requestAsync", F::HTTP, record_guzzle_request, nullptr},
    // AWS (no flag)
    {"Aws\\AwsClient::execute", 0, record_aws_execute, nullptr},
    // databases
    {"PDO::connect", F::PDO, record_pdo_connect, nullptr},
    {"PDO::exec", F::PDO, record_sql_call, nullptr, {.source = "pdo", .position = 1, .phase = "execute"}},
    {"PDO::query", F::PDO, record_sql_call, end_pdo_query, {.source = "pdo", .position = 1, .phase = "execute"}},
    {"mysqli::query", F::PDO, record_sql_call, nullptr, {.source = "mysqli", .position = 1}},
    {"mysql_query", F::PDO, record_sql_call, nullptr, {.source = "mysql", .position = 1}},
    {"mysqli_query", F::PDO, record_sql_call, nullptr, {.source = "mysqli", .position = 2}},
    {"mysqli_connect", F::PDO, record_mysqli_connect, nullptr},
    {"mysqli::__construct", F::PDO, record_mysqli_connect, nullptr},
    {"PDOStatement::execute", F::PDO, record_statement_execute, end_statement_false_ends},
    {"PDO::prepare", F::PDO, record_sql_call, end_pdo_prepare, {.source = "pdo", .position = 1, .phase = "prepare"}},
    {"PDOStatement::fetch", F::PDO, record_statement_fetch, end_statement_false_ends},
    {"PDOStatement::fetchAll", F::PDO, record_statement_fetch, end_statement_fetch_all},
    {"PDOStatement::fetchColumn", F::PDO, record_statement_fetch, end_statement_false_ends},
    {"PDOStatement::fetchObject", F::PDO, record_statement_fetch, end_statement_false_ends},
    // MongoDB
    {"MongoDB\\Driver\\Manager::executeQuery", F::MONGODB, record_mongo_targeted, nullptr,
     {.query_type = "find", .key = "collection"}},
    {"MongoDB\\Driver\\Manager::executeCommand", F::MONGODB, record_mongo_targeted, nullptr,
     {.query_type = "command", .key = "database"}},
    {"MongoDB\\Driver\\Manager::executeBulkWrite", F::MONGODB, record_mongo_bulk_write, nullptr},
    {"MongoDB\\Driver\\Manager::executeReadCommand", F::MONGODB, record_mongo_targeted, nullptr,
     {.query_type = "command", .key = "database"}},
    {"MongoDB\\Driver\\Manager::executeWriteCommand", F::MONGODB, record_mongo_targeted, nullptr,
     {.query_type = "command", .key = "database"}},
    {"MongoDB\\Driver\\Manager::executeReadWriteCommand", F::MONGODB, record_mongo_targeted, nullptr,
     {.query_type = "command", .key = "database"}},
    {"MongoDB\\Collection::find", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "find"}},
    {"MongoDB\\Collection::findOne", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "find"}},
    {"MongoDB\\Collection::insertOne", F::MONGODB, record_source_and_type, nullptr,
     {.source = "mongodb", .query_type = "insert"}},
    {"MongoDB\\Collection::insertMany", F::MONGODB, record_source_and_type, nullptr,
     {.source = "mongodb", .query_type = "insert"}},
    {"MongoDB\\Collection::updateOne", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "update"}},
    {"MongoDB\\Collection::updateMany", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "update"}},
    {"MongoDB\\Collection::deleteOne", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "delete"}},
    {"MongoDB\\Collection::deleteMany", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "delete"}},
    {"MongoDB\\Collection::aggregate", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "aggregate"}},
    {"MongoDB\\Collection::countDocuments", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "countDocuments"}},
    {"MongoDB\\Collection::distinct", F::MONGODB, record_document_query, nullptr,
     {.source = "mongodb", .query_type = "distinct"}},
    // Elasticsearch
    {"Elastic\\Elasticsearch\\Client::search", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch"}},
    {"Elastic\\Elasticsearch\\Client::index", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch"}},
    {"Elastic\\Elasticsearch\\Client::get", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch"}},
    {"Elastic\\Elasticsearch\\Client::delete", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch", .query_type = "delete"}},
    {"Elastic\\Elasticsearch\\Client::update", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch", .query_type = "update"}},
    {"Elastic\\Elasticsearch\\Client::bulk", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch"}},
    {"Elastic\\Elasticsearch\\Client::count", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch"}},
    {"Elastic\\Elasticsearch\\Client::scroll", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch"}},
    {"Elastic\\Elasticsearch\\Client::deleteByQuery", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch", .query_type = "delete"}},
    {"Elastic\\Elasticsearch\\Client::updateByQuery", F::ELASTICSEARCH, record_document_query, nullptr,
     {.source = "elasticsearch", .query_type = "update"}},
    // caches
    {"Redis::get", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::set", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::del", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::mGet", F::CACHES, record_source_and_type, nullptr, {.source = "redis"}},
    {"Redis::mSet", F::CACHES, record_source_and_type, nullptr, {.source = "redis"}},
    {"Redis::hGet", F::CACHES, record_cache_hash, nullptr, {.source = "redis"}},
    {"Redis::hSet", F::CACHES, record_cache_hash, nullptr, {.source = "redis"}},
    {"Redis::hDel", F::CACHES, record_cache_hash, nullptr, {.source = "redis"}},
    {"Redis::hGetAll", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    // Redis::lPush and Redis::lpush are both traced names, and a call's
    // name is matched byte for byte. PHP finds a method whatever the letter
    // case of the call, but the name the dispatch sees keeps the spelling of
    // the method's declaration: phpredis declares lPush, so every phpredis
    // call, $redis->lpush(...) too, matches this row; the lpush row below
    // serves only a Redis class that declares lpush (a program's own, say).
    // Likewise phpredis declares mget and mset, which the mGet and mSet
    // rows above never match.
    {"Redis::lPush", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::lPop", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::rPush", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::rPop", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::sAdd", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::sMembers", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::zAdd", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::zRange", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::zRangeByScore", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::expire", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::exists", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::incr", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::decr", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::setex", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::setnx", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},
    {"Redis::lpush", F::CACHES, record_cache_call, nullptr, {.source = "redis"}},  // see lPush above
    {"Memcached::get", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::set", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::delete", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::add", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::replace", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::getMulti", F::CACHES, record_source_and_type, nullptr, {.source = "memcached"}},
    {"Memcached::setMulti", F::CACHES, record_source_and_type, nullptr, {.source = "memcached"}},
    {"Memcached::increment", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::decrement", F::CACHES, record_cache_call, nullptr, {.source = "memcached"}},
    {"Memcached::flush", F::CACHES, record_source_and_type, nullptr, {.source = "memcached"}},
    // mail
    {"mail", F::MAIL, record_mail, nullptr},
    // processes
    {"exec", F::PROC, record_arg_under_key, nullptr, {.key = "command", .position = 1}},
    {"system", F::PROC, record_arg_under_key, nullptr, {.key = "command", .position = 1}},
    {"shell_exec", F::PROC, record_arg_under_key, nullptr, {.key = "command", .position = 1}},
    {"passthru", F::PROC, record_arg_under_key, nullptr, {.key = "command", .position = 1}},
    {"proc_open", F::PROC, record_arg_under_key, nullptr, {.key = "command", .position = 1}},
    // sleep (no flag)
    {"usleep", 0, record_arg_under_key, nullptr, {.key = "microseconds", .position = 1}},
    {"sleep", 0, record_arg_under_key, nullptr, {.key = "seconds", .position = 1}},
    {"time_nanosleep", 0, record_time_nanosleep, nullptr},
};
constexpr size_t TRACED_ROWS = sizeof(TRACED_TABLE) / sizeof(TRACED_TABLE[0]);
static_assert(TRACED_ROWS == 110, "110 traced names");
static_assert(TRACED_ROWS < 256, "a row index fits the low byte of a kind");

// traced_functions(): the name index, name to row, built once per process on
// first use.
using NameIndex = HashMap<std::string_view, uint8_t, FastStrHash, StrEq>;

const NameIndex& traced_functions() {
    static const NameIndex* index = [] {
        NameIndex* m = make_box<NameIndex>(256).release();  // lives until the process ends
        for (size_t i = 0; i < TRACED_ROWS; ++i) m->emplace(TRACED_TABLE[i].name, static_cast<uint8_t>(i));
        return m;
    }();
    return *index;
}

// A function's kind, cached per function id: 0 = not classified yet;
// otherwise CLASSIFIED, with TRACED and the row index when the name is
// traced (HAS_END when its row has an end rule), and CAPTURE when argument
// capture wants the function.
constexpr uint16_t CLASSIFIED = KindCache::CLASSIFIED;
constexpr uint16_t TRACED = KindCache::TRACED;
constexpr uint16_t CAPTURE = KindCache::CAPTURE;
constexpr uint16_t HAS_END = KindCache::HAS_END;
constexpr uint16_t ROW_MASK = KindCache::ROW_MASK;
// Ids beyond this are classified at every call instead of cached (a pool of
// millions of function names is not a real program).
constexpr uint32_t MAX_CACHED_ID = 1u << 22;

using TraceState = KindCache;

struct StateOwner {
    Box<TraceState> state;
    ~StateOwner() { TRACE_KIND_CACHE = nullptr; }
};
thread_local StateOwner STATE_OWNER;

TraceState& state_slow() {
    if (!STATE_OWNER.state) {
        STATE_OWNER.state = make_box<TraceState>();
        STATE_OWNER.state->kinds.reserve(1024);
    }
    TRACE_KIND_CACHE = STATE_OWNER.state.get();
    return *TRACE_KIND_CACHE;
}

inline TraceState& state() {
    TraceState* s = TRACE_KIND_CACHE;
    return s ? *s : state_slow();
}

// Classifies a function id (0 when the pool has no name for it: nothing cached).
uint16_t classify(TraceState& s, uint32_t id) {
    std::optional<std::string_view> name = func_name_pool().name_view(id);
    if (!name) return 0;
    uint16_t kind = CLASSIFIED;
    const NameIndex& traced = traced_functions();
    auto it = traced.find(*name);
    if (it != traced.end()) {
        kind |= TRACED | it->second;
        if (TRACED_TABLE[it->second].end) kind |= HAS_END;
    }
    // Argument capture's name set (empty unless a caller fills it).
    if (arg_capture_has_names() && argument_capture::is_captured(*name)) kind |= CAPTURE;
    if (id < MAX_CACHED_ID) {
        if (id >= s.kinds.size()) s.kinds.resize(static_cast<size_t>(id) + 1, 0);
        s.kinds[id] = kind;
        ++s.classified;
    }
    return kind;
}

inline uint16_t cached_kind(const TraceState& s, uint32_t id) noexcept {
    return id < s.kinds.size() ? s.kinds[id] : 0;
}

}  // namespace

constinit thread_local KindCache* TRACE_KIND_CACHE __attribute__((tls_model("initial-exec"))) = nullptr;

void process_begin(Symbol& frame, const zend::CallRef& call, uint32_t func_id) {
    TraceState& s = state();
    uint16_t kind = cached_kind(s, func_id);
    if (kind == 0) {
        kind = classify(s, func_id);
        if (kind == 0) return;
    }
    const uint16_t effective = arg_capture_has_names() ? kind : (kind & ~CAPTURE);
    if (!(effective & (TRACED | CAPTURE))) return;
    if (effective & TRACED) {
        const Row& row = TRACED_TABLE[kind & ROW_MASK];
        // The combined flags of all the thread's open spans, not this span's
        // own: one span's group flag turns that group's detail on also for
        // the calls that another open span sees (a span with PDO alone gets
        // MongoDB detail while another open span has MONGODB).
        const uint64_t flags = thread_cells().active_feature_flags;
        if (row.begin && (row.flag == 0 || (flags & row.flag) != 0)) {
            // The recorder's PHP call may run program code that resets the
            // profiler and with it frees `frame`.
            const FrameWatch watch;
            row.begin(frame, TracedCall{call.execute_data, row.name, flags, row.args});
            if (!watch.alive()) return;
        }
    }
    if (effective & CAPTURE) argument_capture::capture_arguments(frame, call.execute_data);
}

void process_end(Symbol& frame, const void* execute_data, void* return_value) {
    TraceState& s = state();
    const uint16_t kind = cached_kind(s, frame.func_id);
    size_t row_index;
    if (kind != 0) {
        if (!(kind & TRACED)) return;
        row_index = kind & ROW_MASK;
    } else {
        // Not cached (emptied during the call, or an id too large to cache).
        std::optional<std::string_view> name = func_name_pool().name_view(frame.func_id);
        if (!name) return;
        std::optional<size_t> found = find_traced(*name);
        if (!found) return;
        row_index = *found;
    }
    const Row& row = TRACED_TABLE[row_index];
    if (row.end) {
        row.end(frame, TracedCall{execute_data, row.name, thread_cells().active_feature_flags, row.args}, return_value);
    }
}

void reset_caches() {
    TraceState& s = state();
    s.kinds.clear();  // room kept
    s.classified = 0;
    statement_map::clear();
}

void reset_arg_capture_names() { argument_capture::clear_functions(); }

size_t traced_count() noexcept { return TRACED_ROWS; }

TracedRowInfo traced_row(size_t i) noexcept {
    if (i >= TRACED_ROWS) return TracedRowInfo{};
    const Row& r = TRACED_TABLE[i];
    return TracedRowInfo{r.name, r.flag, r.begin != nullptr, r.end != nullptr};
}

std::optional<size_t> find_traced(std::string_view name) {
    const NameIndex& traced = traced_functions();
    auto it = traced.find(name);
    if (it == traced.end()) return std::nullopt;
    return it->second;
}

size_t classified_count() noexcept { return state().classified; }

// A URL also loses its user information and fragment (calldetail/location_cut.h).
String shorten_location(String text) { return location::cut(text); }

}  // namespace callvane::trace_callbacks
