// The runtime events section "e" of the payload: short keys, each field
// written only when it is non-zero or non-empty, in this order:
//   "es"  bucket name -> error count     "esa" error samples
//   "xc"  exception count                "xs"  exception samples
//   "cc"  compiled-file count            "ct"  total compile time (us)
//   "cf"  compiled file names            "mm"  magic method -> call count
// Samples are four-field maps with full field names.
#pragma once

#include "serialization/msgpack.h"
#include "structs/runtime_events.h"

namespace callvane {

// Writes the key "e" and the section map (at least one field: the builder
// leaves "e" out when the events are empty).
bool write_runtime_events_field(msgpack::Serializer& s, const RuntimeEvents& events) noexcept;
// {"severity", "file", "line", "message"}
bool serialize_error_sample(msgpack::Serializer& s, const ErrorSample& sample) noexcept;
// {"class", "message", "file", "line"}
bool serialize_exception_sample(msgpack::Serializer& s, const ExceptionSample& sample) noexcept;

}  // namespace callvane
