/*
 * Encodes one set of runtime events as a MessagePack key and map through the caller's Serializer.
 * MessagePack puts a map's length before its entries, so the section writer first decides which
 * fields are present, writes their number, then emits them in a fixed order. The two sample
 * functions write the elements of the sample arrays and can also be called alone.
 */
#include "serialization/runtime_events_field.h"

namespace callvane {

using namespace msgpack;

// The length 4 is fixed, so all four pairs are written even when a value is empty or zero. Adding
// a field means raising it too.
bool serialize_error_sample(Serializer& s, const ErrorSample& e) noexcept {
    write_map_len(s, 4);
    write_str(s, "severity");
    write_str(s, e.severity);
    write_str(s, "file");
    write_str(s, e.file);
    write_str(s, "line");
    write_uint(s, e.line);
    write_str(s, "message");
    write_str(s, e.message);
    return s.ok();
}

bool serialize_exception_sample(Serializer& s, const ExceptionSample& e) noexcept {
    write_map_len(s, 4);
    write_str(s, "class");
    write_str(s, e.class_name);
    write_str(s, "message");
    write_str(s, e.message);
    write_str(s, "file");
    write_str(s, e.file);
    write_str(s, "line");
    write_uint(s, e.line);
    return s.ok();
}

// The key goes into a map the caller has already opened, so that map's length must count this
// entry.
bool write_runtime_events_field(Serializer& s, const RuntimeEvents& ev) noexcept {
    const size_t error_buckets = ev.error_bucket_count();
    const size_t magic_kinds = ev.magic_method_kind_count();
    // The sample lists hold at most MAX_EVENT_SAMPLES entries each.
    const bool es = error_buckets != 0, esa = !ev.error_samples.empty(), xc = ev.exception_count != 0,
               xs = !ev.exception_samples.empty(), cc = ev.compile_count != 0, ct = ev.compile_time_us != 0,
               cf = !ev.compiled_files.empty(), mm = magic_kinds != 0;
    // One entry of the bucket-count maps.
    const auto write_count = [&s](std::string_view bucket, uint32_t n) {
        write_str(s, bucket);
        write_uint(s, n);
    };
    write_str(s, "e");
    // Each bool adds 0 or 1, and every flag needs exactly one matching block below, or a reader
    // would lose its place. Compile count, time and names alone give 3, header byte 83.
    write_map_len(s, static_cast<uint32_t>(es + esa + xc + xs + cc + ct + cf + mm));
    if (es) {
        write_str(s, "es");
        write_map_len(s, static_cast<uint32_t>(error_buckets));
        // The visitor must call write_count exactly error_buckets times to match the length just
        // written.
        ev.for_each_error_count(write_count);
    }
    if (esa) {
        write_str(s, "esa");
        write_array_len(s, static_cast<uint32_t>(ev.error_samples.size()));
        for (const ErrorSample& e : ev.error_samples) serialize_error_sample(s, e);
    }
    if (xc) {
        write_str(s, "xc");
        write_uint(s, ev.exception_count);
    }
    if (xs) {
        write_str(s, "xs");
        write_array_len(s, static_cast<uint32_t>(ev.exception_samples.size()));
        for (const ExceptionSample& e : ev.exception_samples) serialize_exception_sample(s, e);
    }
    if (cc) {
        write_str(s, "cc");
        write_uint(s, ev.compile_count);
    }
    if (ct) {
        write_str(s, "ct");
        write_uint(s, ev.compile_time_us);
    }
    // The helper gets the key as an argument, so no separate write_str comes before it.
    if (cf) write_str_list_field(s, "cf", ev.compiled_files);
    if (mm) {
        write_str(s, "mm");
        write_map_len(s, static_cast<uint32_t>(magic_kinds));
        ev.for_each_magic_method_count(write_count);
    }
    return s.ok();
}

}  // namespace callvane
