// Call detail of PDO and mysqli: connections, SQL calls and the phases of
// prepared statements (see zend/calldetail/statement_map.h).
#include <utility>

#include "calldetail/dsn_cut.h"
#include "query_normalizer.h"
#include "zend/calldetail/statement_map.h"
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

void record_pdo_connect(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "pdo");
    // The DSN's text as call detail gives it, then without its passwords;
    // the password argument (3) is never read.
    const void* dsn = arg(call.execute_data, 1);
    if (dsn) {
        Symbol scratch;
        record_zval_meta(scratch, "dsn", dsn);
        if (const MetaValue* v = scratch.meta.find("dsn")) {
            frame.set_meta_owned("dsn", dsn::without_password(v->view()));
        }
    }
    record_arg_text(frame, "username", call.execute_data, 2);
}

void record_mysqli_connect(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "mysqli");
    record_arg_text(frame, "hostname", call.execute_data, 1);
    record_arg_text(frame, "username", call.execute_data, 2);
    // argument 3 is the password: never read
    record_arg_text(frame, "database", call.execute_data, 4);
    record_arg_text(frame, "port", call.execute_data, 5);
}

void record_sql_call(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", call.args.source);
    if (std::optional<String> sql = string_arg(call.execute_data, call.args.position)) {
        frame.set_meta_fixed("query_type", query_normalizer::detect_query_type(*sql));
        frame.set_meta_owned("query", query_normalizer::normalize_query(std::move(*sql)));
    }
    if (!call.args.phase.empty()) frame.set_meta_fixed("query_phase", call.args.phase);
}

namespace {

void record_statement(Symbol& frame, const statement_map::TrackedStatement& entry, std::string_view phase) {
    frame.set_meta_fixed("source", "pdo");
    frame.set_meta_fixed("prepared", "true");
    frame.set_meta_owned("query", entry.sql);
    frame.set_meta_fixed("query_type", entry.query_type);
    frame.set_meta_fixed("query_phase", phase);
}

// PDO::query and PDO::prepare at call end: the statement they returned. The
// normalised text that the call's begin attached is taken over (the same
// text normalised again would give the same result).
void remember_returned_statement(const Symbol& frame, const TracedCall& call, const void* return_value,
                                 bool active) {
    void* statement = value_object(return_value);
    if (!statement) return;
    const void* sql_arg = arg(call.execute_data, 1);
    if (!value_is_string(sql_arg)) return;
    const MetaValue* query = frame.meta.find("query");
    const MetaValue* type = frame.meta.find("query_type");
    if (query && type) {
        statement_map::remember(statement, to_string(query->view()), type->view());
    } else {
        std::optional<String> sql = string_arg(call.execute_data, 1);
        if (!sql) return;
        const std::string_view kind = query_normalizer::detect_query_type(*sql);
        statement_map::remember(statement, query_normalizer::normalize_query(std::move(*sql)), kind);
    }
    if (active) statement_map::set_active(statement, true);
}

}  // namespace

void record_statement_execute(Symbol& frame, const TracedCall& call) {
    void* statement = this_object(call.execute_data);
    statement_map::set_active(statement, true);
    if (const statement_map::TrackedStatement* entry = statement_map::tracked(statement)) {
        record_statement(frame, *entry, "execute");
    }
}

void record_statement_fetch(Symbol& frame, const TracedCall& call) {
    const statement_map::TrackedStatement* entry = statement_map::tracked(this_object(call.execute_data));
    if (entry && entry->active) record_statement(frame, *entry, "fetch");
}

void end_pdo_query(const Symbol& frame, const TracedCall& call, const void* return_value) {
    remember_returned_statement(frame, call, return_value, true);
}

void end_pdo_prepare(const Symbol& frame, const TracedCall& call, const void* return_value) {
    remember_returned_statement(frame, call, return_value, false);
}

void end_statement_false_ends(const Symbol&, const TracedCall& call, const void* return_value) {
    if (value_is_false(return_value)) statement_map::set_active(this_object(call.execute_data), false);
}

void end_statement_fetch_all(const Symbol&, const TracedCall& call, const void*) {
    statement_map::set_active(this_object(call.execute_data), false);
}

}  // namespace callvane::trace_callbacks
