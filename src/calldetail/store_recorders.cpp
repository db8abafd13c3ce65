// Call detail of caches (Redis, Memcached), mail, process execution and the
// sleep functions.
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

// ---------------------------------------------------------------------------
// Redis and Memcached (their other rows: record_source_and_type)

void record_cache_call(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", call.args.source);
    frame.set_meta_fixed("query_type", query_type_of(call));
    record_arg_text(frame, "key", call.execute_data, 1);
}

void record_cache_hash(Symbol& frame, const TracedCall& call) {
    record_cache_call(frame, call);
    record_arg_text(frame, "field", call.execute_data, 2);
}

// ---------------------------------------------------------------------------
// Mail, sleep (the process functions, sleep and usleep: record_arg_under_key)

void record_mail(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "mail");
    record_arg_text(frame, "to", call.execute_data, 1);
    record_arg_text(frame, "subject", call.execute_data, 2);
}

void record_time_nanosleep(Symbol& frame, const TracedCall& call) {
    record_arg_text(frame, "seconds", call.execute_data, 1);
    record_arg_text(frame, "nanoseconds", call.execute_data, 2);
}

}  // namespace callvane::trace_callbacks
