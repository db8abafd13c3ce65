// OPcache figures read through PHP's own functions. Not built yet.
#pragma once

namespace callvane::opcache {

// The hit and miss counters at the start of a trace that asked for OPCACHE.
void take_baseline();
// Reset: the trace's baseline is forgotten.
void clear_baseline();

}  // namespace callvane::opcache
