// Call detail of caches (Redis, Memcached), mail, process execution and the
// sleep functions.
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

// The part of a traced name after "::" (a view of the static traced-name
// table, so it is stored as a fixed text).
std::string_view method_of(std::string_view traced_name) {
    const size_t sep = traced_name.rfind("::");
    return sep == std::string_view::npos ? traced_name : traced_name.substr(sep + 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Redis and Memcached

void record_cache_call(Symbol& frame, const TracedCall& call, std::string_view source) {
    frame.set_meta_fixed("source", source);
    frame.set_meta_fixed("query_type", method_of(call.name));
    record_arg_text(frame, "key", call.execute_data, 1);
}

void record_redis_key(Symbol& frame, const TracedCall& call) { record_cache_call(frame, call, "redis"); }

void record_redis_hash(Symbol& frame, const TracedCall& call) {
    record_cache_call(frame, call, "redis");
    record_arg_text(frame, "field", call.execute_data, 2);
}

void record_redis_multi(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "redis");
    frame.set_meta_fixed("query_type", method_of(call.name));
}

void record_memcached_key(Symbol& frame, const TracedCall& call) { record_cache_call(frame, call, "memcached"); }

void record_memcached_multi(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "memcached");
    frame.set_meta_fixed("query_type", method_of(call.name));
}

// ---------------------------------------------------------------------------
// Mail, processes, sleep

void record_mail(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "mail");
    record_arg_text(frame, "to", call.execute_data, 1);
    record_arg_text(frame, "subject", call.execute_data, 2);
}

void record_command(Symbol& frame, const TracedCall& call) { record_arg_text(frame, "command", call.execute_data, 1); }

void record_sleep(Symbol& frame, const TracedCall& call) { record_arg_text(frame, "seconds", call.execute_data, 1); }

void record_usleep(Symbol& frame, const TracedCall& call) {
    record_arg_text(frame, "microseconds", call.execute_data, 1);
}

void record_time_nanosleep(Symbol& frame, const TracedCall& call) {
    record_arg_text(frame, "seconds", call.execute_data, 1);
    record_arg_text(frame, "nanoseconds", call.execute_data, 2);
}

}  // namespace callvane::trace_callbacks
