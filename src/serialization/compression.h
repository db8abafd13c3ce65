// Payload compression: the payload map as one Brotli stream (window 22), the
// quality rising with the trace's length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/alloc.h"
#include "serialization/payload.h"
#include "serialization/trie_compressor.h"

namespace callvane {

struct CompressionError {
    String message;
    // "Compression error: " and the message.
    String display() const;
};

namespace compression {

inline constexpr int DEFAULT_QUALITY = 6;
inline constexpr int WINDOW_BITS = 22;
inline constexpr size_t BUFFER_SIZE = 8192;

// 6; 8 when the trace lasted 30,000 ms or more; 11 from 600,000 ms.
int quality_for_trace(std::optional<int32_t> trace_start, std::optional<int32_t> trace_end) noexcept;

// Compresses `input` into `out` as one complete Brotli stream. On failure the
// error is returned and `out` is left empty.
std::optional<CompressionError> brotli_compress(std::span<const uint8_t> input, int quality, Vector<uint8_t>& out) noexcept;

}  // namespace compression

// The payload map of `compressor` and `input`, Brotli-compressed. Empty when
// building or compressing fails (never a truncated stream).
Vector<uint8_t> compress_to_bytes_with_histogram(const TrieCompressor& compressor, const PayloadInput& input) noexcept;

}  // namespace callvane
