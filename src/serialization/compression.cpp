/*
 * Turns a built payload into one Brotli stream held in memory. The payload is built first, the
 * trace's start and end choose the quality, and the encoder is then driven through three stages:
 * process, flush and finish. All three share one step that appends the encoder's output to the
 * result. A failure in compressing comes back as a value with the output cleared, which the
 * outermost function turns into an empty result.
 */
#include "serialization/compression.h"

#include <brotli/encode.h>
#include <mimalloc.h>

#include <cstring>

namespace callvane {

String CompressionError::display() const {
    String s("Compression error: ");
    s += message;
    return s;
}

namespace compression {

namespace {

// The two hooks must stay a pair: memory from mi_malloc has to go back through mi_free.
void* brotli_alloc(void*, size_t size) { return mi_malloc(size); }
void brotli_free(void*, void* p) { mi_free(p); }

struct EncoderGuard {
    BrotliEncoderState* state;
    ~EncoderGuard() {
        if (state) BrotliEncoderDestroyInstance(state);
    }
};

CompressionError error(const char* what) noexcept {
    CompressionError e;
    // Copying the text may itself run out of memory; the error is then returned with an empty
    // message, since no exception may leave a noexcept function.
    try {
        e.message = what;
    } catch (...) {
    }
    return e;
}

}  // namespace

int quality_for_trace(std::optional<int32_t> trace_start, std::optional<int32_t> trace_end) noexcept {
    if (!trace_start || !trace_end) return DEFAULT_QUALITY;
    // Widened first, as INT32_MAX - INT32_MIN overflows 32 bits. From 5 to 600004 is 599999, still
    // quality 8; a negative length falls through to the default.
    const int64_t d = static_cast<int64_t>(*trace_end) - static_cast<int64_t>(*trace_start);
    if (d > 599999) return 11;
    if (d > 29999) return 8;
    return DEFAULT_QUALITY;
}

std::optional<CompressionError> brotli_compress(std::span<const uint8_t> input, int quality, Vector<uint8_t>& out) noexcept {
    out.clear();
    try {
        out.reserve(input.size() / 2);
    } catch (...) {
        return error("out of memory");
    }
    EncoderGuard enc{BrotliEncoderCreateInstance(brotli_alloc, brotli_free, nullptr)};
    if (!enc.state) return error("cannot create the encoder");
    if (!BrotliEncoderSetParameter(enc.state, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality)) ||
        !BrotliEncoderSetParameter(enc.state, BROTLI_PARAM_LGWIN, WINDOW_BITS)) {
        return error("invalid encoder parameter");
    }

    uint8_t buffer[BUFFER_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    size_t avail_in = input.size();
    const uint8_t* next_in = input.data();

    // One encoder call, with whatever it produced appended to `out`.
    auto step = [&](BrotliEncoderOperation op) -> bool {
        // The buffer is reused from its start on each call; the captured avail_in and next_in
        // carry the input position on.
        size_t avail_out = sizeof buffer;
        uint8_t* next_out = buffer;
        if (!BrotliEncoderCompressStream(enc.state, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
            return false;
        }
        size_t produced = sizeof buffer - avail_out;
        if (produced) {
            try {
                out.insert(out.end(), buffer, buffer + produced);
            } catch (...) {
                return false;
            }
        }
        return true;
    };

    // Each call either takes input or hands out up to a full buffer, so the
    // loops end; the bound only guards against an encoder that stops moving.
    const size_t max_calls = 64 + 4 * (input.size() / 1024 + 1) + 4 * (input.size() / BUFFER_SIZE + 1);
    size_t calls = 0;
    while (avail_in > 0 || BrotliEncoderHasMoreOutput(enc.state)) {
        if (++calls > max_calls || !step(BROTLI_OPERATION_PROCESS)) {
            out.clear();
            return error("compressing failed");
        }
    }
    do {
        if (++calls > max_calls || !step(BROTLI_OPERATION_FLUSH)) {
            out.clear();
            return error("flushing failed");
        }
    } while (BrotliEncoderHasMoreOutput(enc.state));
    // Runs at least once, so empty input, which skips the first loop, still gets a properly ended
    // stream.
    do {
        if (++calls > max_calls || !step(BROTLI_OPERATION_FINISH)) {
            out.clear();
            return error("finishing failed");
        }
    } while (!BrotliEncoderIsFinished(enc.state));
    if (!BrotliEncoderIsFinished(enc.state)) {
        out.clear();
        return error("stream not finished");
    }
    return std::nullopt;
}

}  // namespace compression

Vector<uint8_t> compress_to_bytes_with_histogram(const TrieCompressor& compressor, const PayloadInput& input) noexcept {
    Vector<uint8_t> payload = build_payload(compressor, input);
    if (payload.empty()) return {};
    const int quality = compression::quality_for_trace(input.trace_start, input.trace_end);
    Vector<uint8_t> out;
    // A set optional is the error, so true means failure here.
    if (compression::brotli_compress(payload, quality, out)) return {};
    return out;
}

}  // namespace callvane
