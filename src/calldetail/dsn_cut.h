// The cut applied to every PDO DSN that call detail records: no password.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane::dsn {

// A PDO DSN without any password: the value of every pair whose key ends in
// "password" or "pwd" (any letter case) and the password of every
// user:password@ in URI forms is removed; everything else stays as given.
// Pairs are read the ways the drivers read them: split at ";" with ";;"
// inside a value (PDO), values in braces (ODBC), "&"-separated URI query
// parameters; where these differ the longer value is removed.
//
// A "pgsql:" DSN is in addition read the way libpq reads it once PDO's pgsql
// driver has turned every ";" into a blank: either pairs split at blanks,
// values in single quotes or with backslash escapes, a quoted value possibly
// followed by the next key without a blank; or, for a text starting with
// "postgresql://" or "postgres://", a URI whose user information ends at its
// first "@" (when no "/" comes before it) and whose query parameters may
// have percent-escaped keys. Where libpq would refuse the text, the later
// pairs are still read and cut.
String without_password(std::string_view dsn);

}  // namespace callvane::dsn
