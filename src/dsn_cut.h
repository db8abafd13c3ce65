// The cut applied to every PDO DSN that call detail records: no password.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane::dsn {

// A PDO DSN without any password: the value of every password= or pwd= pair
// (any letter case) and the password of every user:password@ in URI forms
// is removed; everything else stays as given. Pairs are read the ways the
// drivers read them: split at ";" with ";;" inside a value (PDO), values in
// braces (ODBC), pairs split at white space and values in single quotes with
// backslash escapes (libpq, the pgsql driver), "&"-separated URI query
// parameters; where these differ the longer value is removed.
String without_password(std::string_view dsn);

}  // namespace callvane::dsn
