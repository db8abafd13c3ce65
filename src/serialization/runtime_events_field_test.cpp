/*
 * Pins the exact bytes of the runtime events section, compared as spaced lowercase hex. Most tests
 * fill a RuntimeEvents through its record methods, sometimes setting a counter directly to reach
 * an edge value, and encode it with a fresh serializer. The last one builds whole payloads to
 * check where the section lands.
 */
#include "serialization/runtime_events_field.h"

#include <gtest/gtest.h>

#include "serialization/payload.h"
#include "serialization/test_support.h"
#include "serialization/trie_compressor.h"

namespace callvane {
namespace {

using test::to_hex;

// EXPECT_TRUE does not stop the test, so the hex comparison still runs and shows the bytes after a
// failed write.
std::string written(const RuntimeEvents& ev) {
    msgpack::Serializer s;
    EXPECT_TRUE(write_runtime_events_field(s, ev));
    return to_hex(s.bytes());
}

TEST(RuntimeEventsField, CompilationsOnly) {
    // Three compilations of 1500 us in all, one of them with a recorded name.
    RuntimeEvents ev;
    String name("a.php");
    ev.record_compile(&name, 1000);
    ev.record_compile(nullptr, 500);
    // A compilation with no name and no time still raises "cc" to 3, while "ct" stays 1500 (cd 05
    // dc) and "cf" keeps one name.
    ev.record_compile(nullptr, 0);
    EXPECT_EQ(written(ev), "a1 65 83 a2 63 63 03 a2 63 74 cd 05 dc a2 63 66 91 a5 61 2e 70 68 70");
}

TEST(RuntimeEventsField, EveryFieldInOrder) {
    RuntimeEvents ev;
    ErrorSample err{String("notice"), String("f.php"), 3, String("m")};
    ev.record_error(ErrorBucket::Notice, &err);
    ExceptionSample ex{String("E"), String(), String("f"), 70000};
    ev.record_exception(&ex);
    String file("f");
    ev.record_compile(&file, 7);
    ev.record_magic_method(MagicMethodKind::Get);
    // Repeating the same kind must raise its count to 2, not add a second map entry.
    ev.record_magic_method(MagicMethodKind::Get);
    EXPECT_EQ(written(ev),
              "a1 65 88 "
              "a2 65 73 81 a6 6e 6f 74 69 63 65 01 "                                      // es {notice: 1}
              "a3 65 73 61 91 84 a8 73 65 76 65 72 69 74 79 a6 6e 6f 74 69 63 65 "        // esa [{severity,
              "a4 66 69 6c 65 a5 66 2e 70 68 70 a4 6c 69 6e 65 03 a7 6d 65 73 73 61 67 65 a1 6d "  // file, line, message}]
              "a2 78 63 01 "                                                              // xc 1
              "a2 78 73 91 84 a5 63 6c 61 73 73 a1 45 a7 6d 65 73 73 61 67 65 a0 "         // xs [{class, message,
              "a4 66 69 6c 65 a1 66 a4 6c 69 6e 65 ce 00 01 11 70 "                       // file, line}]
              "a2 63 63 01 a2 63 74 07 a2 63 66 91 a1 66 "                                // cc, ct, cf
              "a2 6d 6d 81 a5 5f 5f 67 65 74 02");                                        // mm {__get: 2}
}

TEST(RuntimeEventsField, ZeroFieldsAreLeftOutButAWrappedCountStays) {
    RuntimeEvents ev;
    ev.record_error(ErrorBucket::Warning, nullptr);
    // Set directly to the 32-bit maximum so that one more error overflows it. The bucket must then
    // be written with value 00, since presence depends on the bucket and not on its count.
    ev.error_counts[ErrorBucket::Warning] = 0xffffffffu;
    ev.record_error(ErrorBucket::Warning, nullptr);  // wraps to 0, the bucket stays
    for (int i = 0; i < 300; ++i) ev.record_error(ErrorBucket::Error, nullptr);
    // Setting the counter directly leaves the sample list empty, so "xc" appears without "xs".
    ev.exception_count = 0xffffffffu;
    // No samples, no compilations, no magic methods: only "es" and "xc".
    EXPECT_EQ(written(ev), "a1 65 82 a2 65 73 82 a7 77 61 72 6e 69 6e 67 00 a5 65 72 72 6f 72 cd 01 2c "
                           "a2 78 63 ce ff ff ff ff");
}

TEST(RuntimeEventsField, ErrorSampleWithLineZeroKeepsAllFourFields) {
    msgpack::Serializer s;
    ASSERT_TRUE(serialize_error_sample(s, ErrorSample{String("warning"), String(), 0, String()}));
    EXPECT_EQ(to_hex(s.bytes()),
              "84 a8 73 65 76 65 72 69 74 79 a7 77 61 72 6e 69 6e 67 a4 66 69 6c 65 a0 a4 6c 69 6e 65 00 "
              "a7 6d 65 73 73 61 67 65 a0");
}

TEST(RuntimeEventsField, PayloadCarriesEAfterDOnlyWhenNotEmpty) {
    TrieCompressor c(100);
    // The glossary is empty here, so this returns at once and the compressor holds no trees.
    c.optimize_glossary_by_frequency();
    PayloadInput in;
    const std::string without = to_hex(build_payload(c, in));
    EXPECT_EQ(without.substr(0, 2), "83");  // gp, tb, d
    EXPECT_EQ(without.find("a1 65 "), std::string::npos);

    // A null sample raises the count but stores nothing, so the section holds only "xc".
    in.runtime_events.record_exception(nullptr);
    const std::string with = to_hex(build_payload(c, in));
    EXPECT_EQ(with.substr(0, 2), "84");  // gp, tb, d, e
    // substr(2) drops just the map header byte. Everything else must match the payload without
    // events, with the new entry appended at the end.
    EXPECT_EQ(with, "84" + without.substr(2) + " a1 65 81 a2 78 63 01");
}

}  // namespace
}  // namespace callvane
