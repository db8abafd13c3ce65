// Helpers of the database recorders that tests reach directly.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane::trace_callbacks {

// A PDO DSN without any password: the value of every password= or pwd= pair
// (any letter case, braced ODBC values included) and the password of every
// user:password@ in URI forms is removed; everything else stays as given.
String dsn_without_password(std::string_view dsn);

}  // namespace callvane::trace_callbacks
