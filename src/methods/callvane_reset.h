// callvane_reset: returns everything the calling thread has collected to its
// initial state (request start and end, and PHP's callvane_reset()).
#pragma once

namespace callvane::methods {

void reset_thread();

}  // namespace callvane::methods
