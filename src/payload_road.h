// From the thread's profiler to the compressed payload handed to PHP.
#pragma once

#include "common/alloc.h"

namespace callvane::payload_road {

// Everything the calling thread has collected, compressed (empty on failure).
Vector<uint8_t> build_compressed_payload();

// The payload as a PHP string value cell; null when the cell cannot be made.
void* get_data_cell();

}  // namespace callvane::payload_road
