// Call detail of the file functions, curl, the Guzzle client and the AWS
// client: paths, URLs, byte counts and transfer figures. What needs the
// engine itself (curl_getinfo, an object's property) is in
// zend/calldetail/http_engine_reads.cpp.
#include <charconv>

#include "calldetail/location_cut.h"
#include "calldetail/frame_watch.h"
#include "calldetail/trace_recorders.h"

namespace callvane::trace_callbacks {

namespace {

// A string argument under `key`, cut like every recorded location.
void record_location_arg(Symbol& frame, MetaKey key, const void* ex, uint32_t n) {
    std::optional<String> s = string_arg(ex, n);
    if (s) frame.set_meta_owned(key, location::cut(*s));
}

String decimal(size_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return String(buf, res.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Files (fread: record_arg_under_key)

void record_path(Symbol& frame, const TracedCall& call) { record_location_arg(frame, "path", call.execute_data, 1); }

void record_fopen(Symbol& frame, const TracedCall& call) {
    record_location_arg(frame, "path", call.execute_data, 1);
    record_arg_text(frame, "mode", call.execute_data, 2);
}

void record_copy_rename(Symbol& frame, const TracedCall& call) {
    record_location_arg(frame, "source", call.execute_data, 1);
    record_location_arg(frame, "dest", call.execute_data, 2);
}

void record_resource_location(Symbol& frame, const TracedCall& call) {
    std::optional<String> s = string_arg(call.execute_data, 1);
    if (!s) return;
    const std::string_view t(*s);
    if (t.starts_with("http://") || t.starts_with("https://")) {
        frame.set_meta_owned("url", location::cut(t));
        frame.set_meta_fixed("type", "http");
    } else {
        frame.set_meta_owned("path", location::cut(t));
        frame.set_meta_fixed("type", "file");
    }
}

// The bytes of argument 2 as the program passed them, valid UTF-8 or not.
void record_payload_bytes(Symbol& frame, const TracedCall& call) {
    std::optional<size_t> n = string_arg_length(call.execute_data, 2);
    if (n) frame.set_meta_owned("bytes", decimal(*n));
}

void record_file_put_contents(Symbol& frame, const TracedCall& call) {
    record_location_arg(frame, "path", call.execute_data, 1);
    record_payload_bytes(frame, call);
}

// ---------------------------------------------------------------------------
// HTTP

void record_curl_multi_exec(Symbol& frame, const TracedCall&) {
    frame.set_meta_fixed("source", "curl_multi");
    frame.set_meta_fixed("operation", "exec");
}

void record_curl_multi_select(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "curl_multi");
    frame.set_meta_fixed("operation", "select");
    record_arg_text(frame, "timeout", call.execute_data, 2);
}

void record_guzzle_request(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "http");
    std::optional<String> method = string_arg(call.execute_data, 1);
    if (method) frame.set_meta_owned("http_method", std::move(*method));
    // Guzzle, like curl, takes a URL without a scheme too.
    std::optional<String> url = string_arg(call.execute_data, 2);
    if (url) frame.set_meta_owned("url", location::cut_url(*url));
}

// ---------------------------------------------------------------------------
// AWS

void record_aws_execute(Symbol& frame, const TracedCall& call) {
    frame.set_meta_fixed("source", "aws");
    const FrameWatch watch;
    std::optional<String> op = object_name_property(arg(call.execute_data, 1));
    if (op && watch.alive()) frame.set_meta_owned("operation", std::move(*op));
}

}  // namespace callvane::trace_callbacks
