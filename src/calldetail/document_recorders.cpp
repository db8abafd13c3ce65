// Call detail of document stores (MongoDB driver and library) and search
// (Elasticsearch): the query documents as abbreviated JSON.
#include "calldetail/frame_watch.h"
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

void record_json_arg(Symbol& frame, MetaKey key, const void* ex, uint32_t n) {
    const FrameWatch watch;
    std::optional<String> json = json_arg(ex, n);
    if (json && watch.alive()) frame.set_meta_owned(key, std::move(*json));
}

}  // namespace

// The MongoDB library (MongoDB\Collection) and Elasticsearch; insertOne and
// insertMany record no query (record_source_and_type).
void record_document_query(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", call.args.source);
    frame.set_meta_fixed("query_type", query_type_of(call));
    record_json_arg(frame, "query", call.execute_data, 1);
}

// ---------------------------------------------------------------------------
// MongoDB driver (MongoDB\Driver\Manager)

void record_mongo_targeted(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "mongodb");
    frame.set_meta_fixed("query_type", query_type_of(call));
    record_arg_text(frame, call.args.key, call.execute_data, 1);
    record_json_arg(frame, "query", call.execute_data, 2);
}

void record_mongo_bulk_write(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "mongodb");
    frame.set_meta_fixed("query_type", "bulkWrite");
    record_arg_text(frame, "collection", call.execute_data, 1);
}

}  // namespace callvane::trace_callbacks
