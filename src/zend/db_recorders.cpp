// Call detail of PDO and mysqli: connections, SQL calls and the phases of
// prepared statements (see zend/statement_map.h).
#include "zend/db_recorders.h"

#include <utility>

#include "query_normalizer.h"
#include "zend/statement_map.h"
#include "zend/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != b[i]) return false;
    }
    return true;
}

// Where a pair's key may start: the start of the pairs, or after a pair
// separator (";", white space, and "?" or "&" of a URI query).
bool at_key_start(std::string_view t, size_t i, size_t first) {
    if (i == first) return true;
    const char c = t[i - 1];
    return c == ';' || c == '&' || c == '?' || is_space(c);
}

// When a password key ("password" or "pwd", any letter case) followed by
// "=" (blanks allowed between) starts at i: the position after "=", else 0.
size_t password_key_end(std::string_view t, size_t i) {
    for (std::string_view key : {std::string_view("password"), std::string_view("pwd")}) {
        if (!equal_ci(t.substr(i, key.size()), key)) continue;
        size_t j = i + key.size();
        while (j < t.size() && is_space(t[j])) ++j;
        if (j < t.size() && t[j] == '=') return j + 1;
    }
    return 0;
}

// The end of the value that starts at `v`. Every syntax a driver may read is
// covered, erring towards a longer value: a value in braces ("}}" inside
// stands for "}") or in single quotes (backslash escapes), then up to the
// pair's end. A pair of a URI query ends at "&" (and, but for libpq, at a
// ";" that is not part of ";;"); a libpq pair ends at white space or ";"
// (PDO's pgsql driver turns ";" into blanks), a backslash escaping the next
// byte; any other pair at a ";" that is not part of ";;" (PDO's escape of
// ";"). An unclosed brace or quote runs to the end.
size_t value_end(std::string_view t, size_t v, bool libpq, bool query) {
    const size_t n = t.size();
    size_t i = v;
    while (i < n && is_space(t[i])) ++i;
    if (i < n && (t[i] == '{' || t[i] == '\'')) {
        const char close = t[i] == '{' ? '}' : '\'';
        for (++i;; ++i) {
            if (i >= n) return n;
            if (close == '\'' && t[i] == '\\') {
                ++i;
                continue;
            }
            if (t[i] != close) continue;
            if (close == '}' && i + 1 < n && t[i + 1] == '}') {
                ++i;
                continue;
            }
            ++i;
            break;
        }
    }
    while (i < n) {
        const char c = t[i];
        if (libpq && !query) {
            if (c == ';' || is_space(c)) return i;
            i += c == '\\' ? 2 : 1;
            continue;
        }
        if (query && c == '&') return i;
        if (!libpq && c == ';') {
            if (i + 1 < n && t[i + 1] == ';') {
                i += 2;
                continue;
            }
            return i;
        }
        ++i;
    }
    return n;
}

// For the "//" at i: the range [from, to) of the password in the
// authority's user information ("//user:password@host"), or an empty range.
// The password may hold "?", "#", ";", "/" and "@": the user information
// ends at the last "@" before the first "?" or "=" after its first "@". A
// "//" whose first "@" comes after a path with parameters ("//h:1/db?x=a@b")
// has none.
std::pair<size_t, size_t> uri_password(std::string_view t, size_t i) {
    const size_t start = i + 2;
    const size_t first_at = t.find('@', start);
    if (first_at == std::string_view::npos) return {0, 0};
    const std::string_view before = t.substr(start, first_at - start);
    const size_t colon = before.find(':');
    if (colon == std::string_view::npos) return {0, 0};
    const size_t params = before.find_first_of("/?;");
    if (params != std::string_view::npos && before.find('=', params) != std::string_view::npos) return {0, 0};
    size_t bound = t.find_first_of("?=", first_at);
    if (bound == std::string_view::npos) bound = t.size();
    const size_t last_at = t.rfind('@', bound - 1);
    return {start + colon + 1, last_at};
}

}  // namespace

String dsn_without_password(std::string_view dsn) {
    String out;
    out.reserve(dsn.size());
    // "driver:" first, when the text has one.
    size_t first = 0;
    const size_t first_colon = dsn.find(':');
    const size_t first_eq = dsn.find('=');
    if (first_colon != std::string_view::npos && (first_eq == std::string_view::npos || first_colon < first_eq)) {
        first = first_colon + 1;
    }
    const bool libpq = equal_ci(dsn.substr(0, first), "pgsql:");
    out.append(dsn.substr(0, first));
    size_t i = first;
    while (i < dsn.size()) {
        if (at_key_start(dsn, i, first)) {
            if (const size_t v = password_key_end(dsn, i)) {
                const bool query = i > first && (dsn[i - 1] == '?' || dsn[i - 1] == '&');
                out.append(dsn.substr(i, v - i));
                i = value_end(dsn, v, libpq, query);
                continue;
            }
        }
        if (dsn[i] == '/' && i + 1 < dsn.size() && dsn[i + 1] == '/') {
            const auto [from, to] = uri_password(dsn, i);
            if (to > from) {
                out.append(dsn.substr(i, from - 1 - i));  // "//" and the user name
                i = to;
                continue;
            }
            out.append("//");
            i += 2;
            continue;
        }
        out.push_back(dsn[i]);
        ++i;
    }
    return out;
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
