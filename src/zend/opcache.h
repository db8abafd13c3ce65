// OPcache figures read through PHP's own functions. Not built yet.
#pragma once

namespace callvane::opcache {

// Reset: the trace's baseline is forgotten.
void clear_baseline();

}  // namespace callvane::opcache
