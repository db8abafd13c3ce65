/*
 * Writes glossary texts front-coded in byte order and reads them back. The encoder sorts
 * positions, not the texts, and returns the bytes with a table from old to written position;
 * numbers that refer to the old order have to be mapped through it. The decoder rebuilds each text
 * from the one before, so entries can only be read in sequence. Its outer function turns
 * exceptions into an error value.
 */
#include "serialization/glossary_prefix.h"

#include <algorithm>

#include "common/utf8.h"
#include "serialization/leb128.h"

namespace callvane::glossary_prefix {

namespace {

// Texts compared byte by byte as unsigned values, a prefix first
// (char_traits<char> compares as unsigned char).
EncodedGlossary encode_views(std::span<const std::string_view> texts) {
    EncodedGlossary result;
    const size_t n = texts.size();
    Vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    // The texts are distinct; the position tie-break only keeps the order fixed.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        int c = texts[a].compare(texts[b]);
        return c != 0 ? c < 0 : a < b;
    });
    result.table.resize(n);
    // Inverts the sort order. For foo, bar, baz the order is 1, 2, 0 and the table 2, 0, 1; the
    // entries written are 0 + bar, 2 + z, 0 + foo.
    for (size_t j = 0; j < n; ++j) result.table[order[j]] = j;

    Vector<uint8_t>& out = result.bytes;
    out.reserve(16 * n + 16);
    leb128::write(out, n);
    std::string_view prev;
    for (uint32_t idx : order) {
        std::string_view cur = texts[idx];
        size_t limit = std::min(prev.size(), cur.size());
        // Counted in bytes, so the cut may fall inside a UTF-8 character: é (c3 a9) after è (c3
        // a8) shares c3.
        size_t shared = 0;
        while (shared < limit && prev[shared] == cur[shared]) ++shared;
        leb128::write(out, shared);
        leb128::write(out, cur.size() - shared);
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(cur.data()) + shared,
                   reinterpret_cast<const uint8_t*>(cur.data()) + cur.size());
        prev = cur;
    }
    return result;
}

// Called only for failed reads, so whatever is not an overflow is an early end.
GlossaryDecodeError error_of(leb128::ReadStatus st) {
    return GlossaryDecodeError{st == leb128::ReadStatus::Overflow ? GlossaryDecodeError::Kind::VarintOverflow
                                                                  : GlossaryDecodeError::Kind::UnexpectedEnd,
                               {}};
}

}  // namespace

EncodedGlossary encode_glossary(std::span<const std::string_view> texts) { return encode_views(texts); }

EncodedGlossary encode_glossary(std::span<const GlossaryEntry> glossary) {
    Vector<std::string_view> views;
    views.reserve(glossary.size());
    for (const GlossaryEntry& e : glossary) views.emplace_back(e.text);
    return encode_views(views);
}

namespace {

DecodeResult<Vector<String>, GlossaryDecodeError> decode_texts(std::span<const uint8_t> in, size_t limit) {
    using Kind = GlossaryDecodeError::Kind;
    size_t pos = 0;
    uint64_t count = 0;
    if (in.empty()) return GlossaryDecodeError{Kind::UnexpectedEnd, {}};
    if (auto st = leb128::read(in, pos, count); st != leb128::ReadStatus::Ok) return error_of(st);

    Vector<String> texts;  // grows with what is actually read
    size_t left = limit;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t shared = 0, suffix = 0;
        if (auto st = leb128::read(in, pos, shared); st != leb128::ReadStatus::Ok) return error_of(st);
        if (auto st = leb128::read(in, pos, suffix); st != leb128::ReadStatus::Ok) return error_of(st);
        const size_t prev_size = texts.empty() ? 0 : texts.back().size();
        // For the first text prev_size is 0, so it must share nothing. This also keeps
        // texts.back() below from being called on an empty list.
        if (shared > prev_size) return GlossaryDecodeError{Kind::PrefixTooLong, {}};
        // Compared by subtraction, because pos + suffix could wrap for a huge suffix.
        if (suffix > in.size() - pos) return GlossaryDecodeError{Kind::UnexpectedEnd, {}};
        // Both are bounded by sizes in memory, so the sum does not wrap.
        const size_t size = decoded_text_size(static_cast<size_t>(shared) + static_cast<size_t>(suffix));
        // Charged before the text is built, so a refused text costs no memory.
        if (size > left) return GlossaryDecodeError{Kind::LimitReached, {}};
        left -= size;
        String text;
        text.reserve(shared + suffix);
        if (shared) text.append(texts.back(), 0, shared);
        text.append(reinterpret_cast<const char*>(in.data()) + pos, suffix);
        pos += suffix;
        // Checks the whole text and not the suffix, which may start in the middle of a character.
        if (!utf8::is_valid(text)) {
            return GlossaryDecodeError{Kind::InvalidUtf8, Vector<uint8_t>(text.begin(), text.end())};
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

DecodeResult<Vector<String>, GlossaryDecodeError> decode_glossary(std::span<const uint8_t> in, size_t limit) noexcept {
    try {
        return decode_texts(in, limit);
    } catch (...) {
        // Whatever was built is released on the way out; the error itself
        // needs no memory.
        return GlossaryDecodeError{GlossaryDecodeError::Kind::OutOfMemory, {}};
    }
}

}  // namespace callvane::glossary_prefix
