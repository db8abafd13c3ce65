/*
 * Checks the quality thresholds, the compressor and the finished payload by decompressing with
 * Brotli's own decoder and comparing with the input. One further test, built only when the source
 * directory is defined, writes a compressed payload to a temporary file and lets a Python reader
 * list its paths. That test skips itself when Python or its modules are missing, so a pass of the
 * suite does not prove that it ran.
 */
#include "serialization/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace callvane {
namespace {

// Decompresses a complete Brotli stream; nullopt when it is not one.
std::optional<Vector<uint8_t>> brotli_decode(const Vector<uint8_t>& in) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    Vector<uint8_t> out;
    size_t avail_in = in.size();
    const uint8_t* next_in = in.data();
    BrotliDecoderResult r;
    // Ends on success, on an error or when the decoder wants more input. A stream that is cut off
    // stops in the last way, which counts as failure below.
    do {
        uint8_t buf[4096];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), buf, next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // Bytes left after the stream's end are refused too, so success means exactly one stream.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

TEST(SerialCompression, QualityByTraceLength) {
    struct Case {
        std::optional<int32_t> start, end;
        int quality;
    } cases[] = {
        {std::nullopt, std::nullopt, 6},
        {1000, std::nullopt, 6},
        {0, 29999, 6},
        {0, 30000, 8},
        {5, 600004, 8},  // 599,999 ms
        {0, 600000, 11},
        {1000, 0, 6},  // negative length
        {INT32_MIN, INT32_MAX, 11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compression::quality_for_trace(c.start, c.end), c.quality)
            << c.start.value_or(-1) << ".." << c.end.value_or(-1);
    }
}

TEST(SerialCompression, RoundTripsThroughBrotli) {
    // Text-like and incompressible input, larger than the encoder's buffer.
    Vector<uint8_t> text, noise;
    // The text is 17 characters long, so the index never reaches the terminating zero.
    for (int i = 0; i < 200000; ++i) text.push_back(static_cast<uint8_t>("App\\Http::handle~"[i % 17]));
    // Xorshift with a fixed seed gives the same noise on each run. The seed must not be zero,
    // which would stay zero.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 100000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        noise.push_back(static_cast<uint8_t>(x));
    }
    for (const Vector<uint8_t>* input : {&text, &noise}) {
        for (int quality : {6, 11}) {
            Vector<uint8_t> out;
            ASSERT_FALSE(compression::brotli_compress(*input, quality, out));
            auto back = brotli_decode(out);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, *input);
        }
    }
    // Empty input must still give a decodable stream, not zero bytes.
    Vector<uint8_t> empty_out;
    ASSERT_FALSE(compression::brotli_compress({}, 6, empty_out));
    auto empty_back = brotli_decode(empty_out);
    ASSERT_TRUE(empty_back);
    EXPECT_TRUE(empty_back->empty());
}

TEST(SerialCompression, PayloadIsOneCompleteStream) {
    TrieCompressor c(0);
    AggregateInput a;
    a.frames = {"main", "App\\Kernel::handle"};
    a.count = 3;
    a.wall_total_ns = 9'000'000;
    a.wall_min_ns = 1'000'000;
    a.wall_max_ns = 5'000'000;
    c.add_to_trie("request", {a});
    c.optimize_glossary_by_frequency();
    PayloadInput in;
    in.trace_start = 0;
    in.trace_end = 700000;  // quality 11
    auto compressed = compress_to_bytes_with_histogram(c, in);
    ASSERT_FALSE(compressed.empty());
    auto back = brotli_decode(compressed);
    ASSERT_TRUE(back);
    // Builds the payload a second time, so this also needs build_payload to give the same bytes
    // for the same input.
    EXPECT_EQ(*back, build_payload(c, in));
}

#ifdef CALLVANE_SOURCE_DIR
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Marks the output of a failing command, so the comparison fails even if the printed text was
    // right.
    if (pclose(p) != 0) out = "(failed) " + out;
    return out;
}

// The payload read back by the independent Python reader (tests/payload).
TEST(SerialCompression, IndependentReaderAgrees) {
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import brotli, msgpack' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with brotli and msgpack not available";
    }
    auto path = [](std::initializer_list<std::string_view> frames, uint64_t count, uint64_t wall_ns) {
        AggregateInput a;
        a.frames.assign(frames.begin(), frames.end());
        a.count = count;
        a.wall_total_ns = wall_ns;
        // An even share of the total, rounded down: 4,500,000 / 3 = 1,500,000 ns. A count of 0
        // divides by 1 instead.
        a.wall_min_ns = wall_ns / (count ? count : 1);
        a.wall_max_ns = wall_ns;
        return a;
    };
    // With 100 here, the path of 1,000 ns (1 µs) is absent from the expected output, while the one
    // of 100,000 ns (100 µs) is kept.
    TrieCompressor c(100);
    AggregateInput q = path({"main", "Db\\Conn::query"}, 3, 4'500'000);
    q.meta = {{"query", "SELECT * FROM t WHERE id = ?"}, {"db", "app"}};
    q.file = "/srv/Db/Conn.php";
    q.line = 40;
    c.add_to_trie("web", {path({"main"}, 1, 9'000'000), q, path({"main", "App::run", "str~weird"}, 2, 200'000),
                          path({"main", "tiny"}, 1, 1'000), path({"caf\xc3\xa9::\xc3\xa9t\xc3\xa9"}, 1, 100'000)});
    c.add_to_trie("cli", {path({"main", "App::run"}, 7, 70'000'000)});
    c.optimize_glossary_by_frequency();
    PayloadInput in;
    auto bytes = compress_to_bytes_with_histogram(c, in);
    ASSERT_FALSE(bytes.empty());

    // A writable array, because mkstemp replaces the X characters with the final name in place.
    char file[] = "/tmp/callvane-payload-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    std::string out = run("/usr/bin/python3 " CALLVANE_SOURCE_DIR "/tests/payload/reader.py --paths " + std::string(file));
    unlink(file);
    // Times are in microseconds: 4,500,000 ns prints as 4500. Frames are joined with ~, so the
    // single frame str~weird looks like two.
    EXPECT_EQ(out,
              "cli\tmain~App::run\t7\t70000\n"
              "web\tcaf\xc3\xa9::\xc3\xa9t\xc3\xa9\t1\t100\n"
              "web\tmain\t1\t9000\n"
              "web\tmain~App::run~str~weird\t2\t200\n"
              "web\tmain~Db\\Conn::query\t3\t4500\n");
}
#endif

TEST(SerialCompression, ErrorDisplay) {
    CompressionError e{String("boom")};
    EXPECT_EQ(e.display(), "Compression error: boom");
}

}  // namespace
}  // namespace callvane
