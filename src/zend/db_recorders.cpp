// Call detail of PDO and mysqli: connections, SQL calls and the phases of
// prepared statements (see zend/statement_map.h).
#include "zend/db_recorders.h"

#include "query_normalizer.h"
#include "zend/statement_map.h"
#include "zend/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_password_key(std::string_view key) {
    while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
    while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
    auto eq_ci = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != b[i]) return false;
        }
        return true;
    };
    return eq_ci(key, "password") || eq_ci(key, "pwd");
}

// Removes the password of every "scheme://user:password@host".
String without_uri_passwords(String text) {
    size_t from = 0;
    while (true) {
        const size_t slashes = text.find("//", from);
        if (slashes == String::npos) return text;
        const size_t start = slashes + 2;
        size_t end = text.find_first_of("/?#;", start);
        if (end == String::npos) end = text.size();
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != String::npos && at >= start && at < end) {
            const size_t colon = text.find(':', start);
            if (colon != String::npos && colon < at) text.erase(colon, at - colon);
        }
        from = start;
    }
}

}  // namespace

String dsn_without_password(std::string_view dsn) {
    String out;
    out.reserve(dsn.size());
    // "driver:" first; then key=value pairs split at ";" (a value in braces
    // may hold ";").
    size_t pos = 0;
    const size_t first_colon = dsn.find(':');
    const size_t first_eq = dsn.find('=');
    if (first_colon != std::string_view::npos && (first_eq == std::string_view::npos || first_colon < first_eq)) {
        pos = first_colon + 1;
        out.append(dsn.substr(0, pos));
    }
    while (pos < dsn.size()) {
        const size_t eq = dsn.find('=', pos);
        size_t semi = dsn.find(';', pos);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            // A piece without "=": copied as it is.
            const size_t end = semi == std::string_view::npos ? dsn.size() : semi + 1;
            out.append(dsn.substr(pos, end - pos));
            pos = end;
            continue;
        }
        size_t value_start = eq + 1;
        size_t lead = value_start;
        while (lead < dsn.size() && is_space(dsn[lead])) ++lead;
        if (lead < dsn.size() && dsn[lead] == '{') {
            const size_t close = dsn.find('}', lead + 1);
            semi = dsn.find(';', close == std::string_view::npos ? dsn.size() : close + 1);
        }
        const size_t value_end = semi == std::string_view::npos ? dsn.size() : semi;
        out.append(dsn.substr(pos, value_start - pos));
        if (!is_password_key(dsn.substr(pos, eq - pos))) out.append(dsn.substr(value_start, value_end - value_start));
        if (semi != std::string_view::npos) {
            out.push_back(';');
            pos = semi + 1;
        } else {
            pos = dsn.size();
        }
    }
    return without_uri_passwords(std::move(out));
}

void record_pdo_connect(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "pdo");
    // The DSN's text as call detail gives it, then without its passwords;
    // the password argument (3) is never read.
    const void* dsn = arg(call.execute_data, 1);
    if (dsn) {
        Symbol scratch;
        record_zval_meta(scratch, "dsn", dsn);
        if (const MetaValue* v = scratch.meta.find("dsn")) frame.set_meta_owned("dsn", dsn_without_password(v->view()));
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

void record_sql_call(Symbol& frame, const TracedCall& call, std::string_view source, uint32_t position,
                     std::string_view phase) {
    frame.set_meta_fixed("source", source);
    if (std::optional<String> sql = string_arg(call.execute_data, position)) {
        frame.set_meta_fixed("query_type", query_normalizer::detect_query_type(*sql));
        frame.set_meta_owned("query", query_normalizer::normalize_query(std::move(*sql)));
    }
    if (!phase.empty()) frame.set_meta_fixed("query_phase", phase);
}

void record_pdo_query(Symbol& frame, const TracedCall& call) { record_sql_call(frame, call, "pdo", 1, "execute"); }
void record_pdo_prepare(Symbol& frame, const TracedCall& call) { record_sql_call(frame, call, "pdo", 1, "prepare"); }
void record_mysqli_method_query(Symbol& frame, const TracedCall& call) { record_sql_call(frame, call, "mysqli", 1, {}); }
void record_mysql_query(Symbol& frame, const TracedCall& call) { record_sql_call(frame, call, "mysql", 1, {}); }
void record_mysqli_query(Symbol& frame, const TracedCall& call) { record_sql_call(frame, call, "mysqli", 2, {}); }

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
