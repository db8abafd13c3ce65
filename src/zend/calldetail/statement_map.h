// statement_map: per thread, what is known of each prepared or queried PDO
// statement object: its normalised SQL, its statement type and whether it
// has a result to fetch from. An entry lives no longer than its object: the
// engine drops it when PHP frees the statement (a new statement that gets
// the freed one's address inherits nothing). Declared without engine
// headers; zend/calldetail/statement_map.cpp keeps it against the engine, in
// the table STATEMENTS.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/alloc.h"

namespace callvane::statement_map {

struct TrackedStatement {
    String sql;                   // normalised SQL text
    std::string_view query_type;  // fixed text
    bool active = false;
};

// Remembers (or replaces) the entry of a statement object (zend_object*);
// nothing for a null object.
void remember(void* object, String sql, std::string_view query_type);
// The entry of a statement object, or null; valid until the next change of the map.
const TrackedStatement* tracked(void* object) noexcept;
// Sets the entry's active flag; nothing without an object or an entry.
void set_active(void* object, bool active) noexcept;
// Forgets every entry.
void clear() noexcept;
// Number of entries.
size_t size() noexcept;

}  // namespace callvane::statement_map
