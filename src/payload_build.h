// The payload of callvane_get_data: built from the calling thread's state (its
// profiler's spans and trace, the name pool, the attributes, the monitor's
// figures, OPcache's), compressed, and handed to the glue as a string cell.
#pragma once

#include "common/alloc.h"

namespace callvane::payload_build {

// Everything the calling thread has collected, compressed (empty on failure).
Vector<uint8_t> build_compressed_payload();

// The payload as a PHP string value cell; null when the cell cannot be made.
void* get_data_cell();

}  // namespace callvane::payload_build
