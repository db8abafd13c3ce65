// A PHP call made for call detail (json_encode, a property read) can run the
// program's own code (jsonSerialize, __get), and that code may call
// callvane_reset(), which frees every open frame, the one being filled
// included. A recorder takes a FrameWatch before such a call and writes to
// its frame afterwards only while alive() holds.
#pragma once

#include <cstdint>

#include "structs/profiler.h"

namespace callvane::trace_callbacks {

struct FrameWatch {
    uint64_t epoch = thread_profiler().reset_epoch();
    bool alive() const noexcept { return thread_profiler().reset_epoch() == epoch; }
};

}  // namespace callvane::trace_callbacks
