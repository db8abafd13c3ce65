// Glossary encoding: the name parts shared by all call trees, in byte order,
// front-coded (bytes shared with the previous text, then the rest).
//
//   count: LEB128
//   per text: shared (LEB128), suffix length (LEB128), suffix bytes
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/alloc.h"
#include "serialization/decode_result.h"
#include "structs/glossary.h"

namespace callvane {

struct GlossaryDecodeError {
    enum class Kind {
        UnexpectedEnd,   // input ends inside a value or suffix, or before the announced count
        VarintOverflow,  // a LEB128 value runs past 10 bytes
        PrefixTooLong,   // an entry shares more bytes than the previous text has
        InvalidUtf8,     // a rebuilt text is not UTF-8 (its bytes in `bytes`)
        LimitReached,    // the texts would take more than the decoder's limit
        OutOfMemory,     // memory for the texts could not be had
    };
    Kind kind;
    Vector<uint8_t> bytes;

    bool operator==(const GlossaryDecodeError&) const = default;
};

namespace glossary_prefix {

struct EncodedGlossary {
    Vector<uint8_t> bytes;
    // For every compressor glossary position, the position of the same text in
    // the written (byte-ordered) glossary.
    Vector<uint64_t> table;
};

EncodedGlossary encode_glossary(std::span<const GlossaryEntry> glossary);
EncodedGlossary encode_glossary(std::span<const std::string_view> texts);

// What the decoder may produce unless told otherwise, in bytes.
inline constexpr size_t DEFAULT_DECODE_LIMIT = size_t{256} << 20;

// The bytes one decoded text counts for against the limit.
inline constexpr size_t decoded_text_size(size_t length) noexcept { return sizeof(String) + length; }

// Texts in written order; a count read from the input is never trusted for
// reservation, and no read goes past the end. Front coding lets a small input
// stand for texts quadratically larger, so the texts may take at most `limit`
// bytes in all (decoded_text_size each), else LimitReached. Nothing throws.
DecodeResult<Vector<String>, GlossaryDecodeError> decode_glossary(std::span<const uint8_t> bytes,
                                                                  size_t limit = DEFAULT_DECODE_LIMIT) noexcept;

}  // namespace glossary_prefix
}  // namespace callvane
