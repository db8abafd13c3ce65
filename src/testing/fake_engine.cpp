/*
 * Builds function, class and call frame records in memory and answers the profiler's engine
 * queries from them, so name and location code runs without PHP. A test creates records through
 * the builder, which owns them, and passes their addresses on as untyped pointers; the zend
 * functions cast these back and read the fields. Three of those queries and the string cache reset
 * also raise counters in one shared record, which shows whether a caller asked again or used its
 * cache.
 */
#include "testing/fake_engine.h"

#include "common/utf8.h"

namespace callvane {

namespace testing {

// One record for the whole process. Nothing here sets it back to zero, so counts carry over from
// one test to the next.
FakeEngineStats& fake_engine_stats() {
    static FakeEngineStats stats;
    return stats;
}

// The result points at the frame and its records, which must outlive it. Without a function only
// execute_data is filled in.
zend::CallRef call_of(const FakeFrame& frame) {
    zend::CallRef c;
    c.execute_data = &frame;
    c.func = frame.func;
    if (frame.func) {
        c.fn_flags = frame.func->fn_flags;
        c.name = frame.func->name;
        c.scope = frame.func->scope;
    }
    return c;
}

// A deque's push_back leaves existing elements in place, so addresses given out earlier stay
// valid. Equal bytes still get a new record on each call.
const FakeString* FakeEngine::str(std::string_view bytes) {
    strings_.push_back(FakeString{to_string(bytes)});
    return &strings_.back();
}

const FakeClass* FakeEngine::cls(std::string_view name) {
    classes_.push_back(FakeClass{str(name)});
    return &classes_.back();
}

FakeFunction* FakeEngine::fn(std::string_view name, const FakeClass* scope, uint32_t fn_flags) {
    FakeFunction f;
    f.name = str(name);
    f.scope = scope;
    f.fn_flags = fn_flags;
    functions_.push_back(f);
    return &functions_.back();
}

FakeFunction* FakeEngine::user_fn(std::string_view name, std::string_view file, uint32_t line, const FakeClass* scope) {
    FakeFunction* f = fn(name, scope);
    f->user = true;
    f->file = str(file);
    f->line_start = line;
    return f;
}

FakeFrame* FakeEngine::frame(const FakeFunction* func) {
    frames_.emplace_back();
    frames_.back().func = func;
    return &frames_.back();
}

}  // namespace testing

// The engine functions, over the fake records.
namespace zend {

namespace {
String text_of(const testing::FakeString* s) { return s ? utf8::strict(s->bytes) : String(); }
}  // namespace

String function_display_name(const void* f) {
    // Counted before the null check, so a call with a null function counts too.
    ++testing::fake_engine_stats().display_name_calls;
    const auto* func = static_cast<const testing::FakeFunction*>(f);
    if (!func) return String();
    String name = text_of(func->name);
    constexpr uint32_t closure_bits = 0x400000u | 0x800000u;
    // The scope is left out only when both bits are set. With scope A and name f, flags 0x400000
    // give "A::f" and 0xC00000 give "f".
    if ((func->fn_flags & closure_bits) != closure_bits && func->scope) {
        String out = text_of(func->scope->name);
        out.append("::");
        out.append(name);
        return out;
    }
    return name;
}

// The view points into the record's own bytes and lives no longer than they do. This query raises
// no counter.
std::string_view function_name_bytes(const void* f) noexcept {
    const auto* func = static_cast<const testing::FakeFunction*>(f);
    if (!func || !func->name) return {};
    return func->name->bytes;
}

std::optional<String> function_own_name(const void* f) {
    ++testing::fake_engine_stats().own_name_calls;
    const auto* func = static_cast<const testing::FakeFunction*>(f);
    // A missing name gives none here, where the display name would give empty text.
    if (!func || !func->name) return std::nullopt;
    return text_of(func->name);
}

SourceView source_location_view(const void* ex) noexcept {
    ++testing::fake_engine_stats().location_calls;
    SourceView v;
    const auto* frame = static_cast<const testing::FakeFrame*>(ex);
    if (!frame || !frame->func || !frame->func->user) return v;
    const testing::FakeFunction& func = *frame->func;
    if (func.file && !func.file->bytes.empty()) {
        v.file_source = func.file;
        v.file = func.file->bytes;
    }
    // Set even when the file is missing or empty, so a view can carry a line without a file.
    v.line = func.line_start;
    return v;
}

void reset_string_cache() { ++testing::fake_engine_stats().string_cache_resets; }

}  // namespace zend
}  // namespace callvane
