// Call detail of document stores (MongoDB driver and library) and search
// (Elasticsearch): the query documents as abbreviated JSON.
#include "calldetail/frame_watch.h"
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

// The part of a traced name after "::" (a view of the static traced-name
// table, so it is stored as a fixed text).
std::string_view method_of(std::string_view traced_name) {
    const size_t sep = traced_name.rfind("::");
    return sep == std::string_view::npos ? traced_name : traced_name.substr(sep + 2);
}

void record_json_arg(Symbol& frame, MetaKey key, const void* ex, uint32_t n) {
    const FrameWatch watch;
    std::optional<String> json = json_arg(ex, n);
    if (json && watch.alive()) frame.set_meta_owned(key, std::move(*json));
}

// "source" and "query_type" as fixed words, then the JSON of argument 1.
void record_document_query(Symbol& frame, const TracedCall& call, std::string_view source, std::string_view type) {
    frame.set_meta_fixed("source", source);
    frame.set_meta_fixed("query_type", type);
    record_json_arg(frame, "query", call.execute_data, 1);
}

// "source" mongodb and "query_type" as fixed words, then argument 1 as text
// under `target` and the JSON of argument 2.
void record_mongo_targeted(Symbol& frame, const TracedCall& call, std::string_view type, MetaKey target) {
    frame.set_meta_fixed("source", "mongodb");
    frame.set_meta_fixed("query_type", type);
    record_arg_text(frame, target, call.execute_data, 1);
    record_json_arg(frame, "query", call.execute_data, 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// MongoDB library (MongoDB\Collection) and driver (MongoDB\Driver\Manager)

void record_mongo_find(Symbol& f, const TracedCall& c) { record_document_query(f, c, "mongodb", "find"); }
void record_mongo_distinct(Symbol& f, const TracedCall& c) { record_document_query(f, c, "mongodb", "distinct"); }
void record_mongo_aggregate(Symbol& f, const TracedCall& c) { record_document_query(f, c, "mongodb", "aggregate"); }
void record_mongo_count(Symbol& f, const TracedCall& c) { record_document_query(f, c, "mongodb", "countDocuments"); }
void record_mongo_update(Symbol& f, const TracedCall& c) { record_document_query(f, c, "mongodb", "update"); }
void record_mongo_delete(Symbol& f, const TracedCall& c) { record_document_query(f, c, "mongodb", "delete"); }

void record_mongo_insert(Symbol& frame, const TracedCall&) {
    frame.set_meta_fixed("source", "mongodb");
    frame.set_meta_fixed("query_type", "insert");
}

void record_mongo_execute_query(Symbol& frame, const TracedCall& call) {
    record_mongo_targeted(frame, call, "find", "collection");
}

void record_mongo_bulk_write(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "mongodb");
    frame.set_meta_fixed("query_type", "bulkWrite");
    record_arg_text(frame, "collection", call.execute_data, 1);
}

void record_mongo_command(Symbol& frame, const TracedCall& call) {
    record_mongo_targeted(frame, call, "command", "database");
}

// ---------------------------------------------------------------------------
// Elasticsearch

void record_es_own_name(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "elasticsearch");
    frame.set_meta_fixed("query_type", method_of(call.name));
    record_json_arg(frame, "query", call.execute_data, 1);
}
void record_es_delete(Symbol& f, const TracedCall& c) { record_document_query(f, c, "elasticsearch", "delete"); }
void record_es_update(Symbol& f, const TracedCall& c) { record_document_query(f, c, "elasticsearch", "update"); }

}  // namespace callvane::trace_callbacks
