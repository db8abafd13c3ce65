#include "structs/runtime_events.h"

#include <utility>

#include "structs/message_cut.h"

namespace callvane {

namespace {
constexpr std::string_view MAGIC_NAMES[MagicMethodKind::COUNT] = {
    "__construct", "__destruct", "__call",     "__callStatic", "__get",       "__set",
    "__isset",     "__unset",    "__invoke",   "__toString",   "__clone",     "__sleep",
    "__wakeup",    "__set_state", "__debugInfo", "__serialize", "__unserialize",
};

constexpr std::string_view BUCKET_NAMES[ErrorBucket::COUNT] = {"warning", "parse", "notice", "deprecated", "error"};

// PHP error types by value and their buckets; every other value is an error.
struct TypeBucket {
    int32_t type;
    ErrorBucket::Kind bucket;
};
constexpr TypeBucket TYPE_BUCKETS[] = {
    {2, ErrorBucket::Warning},        // E_WARNING
    {32, ErrorBucket::Warning},       // E_CORE_WARNING
    {128, ErrorBucket::Warning},      // E_COMPILE_WARNING
    {512, ErrorBucket::Warning},      // E_USER_WARNING
    {4, ErrorBucket::Parse},          // E_PARSE
    {8, ErrorBucket::Notice},         // E_NOTICE
    {1024, ErrorBucket::Notice},      // E_USER_NOTICE
    {2048, ErrorBucket::Notice},      // E_STRICT
    {8192, ErrorBucket::Deprecated},  // E_DEPRECATED
    {16384, ErrorBucket::Deprecated}, // E_USER_DEPRECATED
};

template <class T>
T saturating_add(T a, T b) noexcept {
    T sum;
    return __builtin_add_overflow(a, b, &sum) ? static_cast<T>(-1) : sum;
}
}  // namespace

std::string_view MagicMethodKind::bucket(MagicMethodKind k) noexcept {
    return k.kind < COUNT ? MAGIC_NAMES[k.kind] : std::string_view();
}

std::optional<MagicMethodKind> MagicMethodKind::from_name(std::string_view name) noexcept {
    // Every magic name starts with "__"; most method names are rejected here.
    if (name.size() < 5 || name[0] != '_' || name[1] != '_') return std::nullopt;
    for (size_t i = 0; i < COUNT; ++i) {
        if (MAGIC_NAMES[i] == name) return MagicMethodKind(static_cast<Kind>(i));
    }
    return std::nullopt;
}

std::string_view ErrorBucket::name(Kind k) noexcept { return k < COUNT ? BUCKET_NAMES[k] : std::string_view(); }

ErrorBucket::Kind ErrorBucket::of_type(int32_t type) noexcept {
    for (const TypeBucket& tb : TYPE_BUCKETS) {
        if (tb.type == type) return tb.bucket;
    }
    return Error;
}

void RuntimeEvents::record_error(ErrorBucket::Kind bucket, ErrorSample* sample) {
    error_counts[bucket] += 1;
    error_buckets_present |= 1u << bucket;
    if (sample && wants_error_sample()) {
        message_cut::cut_urls(sample->message);
        error_samples.push_back(std::move(*sample));
    }
}

void RuntimeEvents::record_compile(String* file, uint64_t micros) {
    compile_count = saturating_add<uint32_t>(compile_count, 1);
    compile_time_us = saturating_add<uint64_t>(compile_time_us, micros);
    if (file && wants_compiled_file()) compiled_files.push_back(std::move(*file));
}

void RuntimeEvents::record_exception(ExceptionSample* sample) {
    exception_count = saturating_add<uint32_t>(exception_count, 1);
    if (sample && wants_exception_sample()) {
        message_cut::cut_urls(sample->message);
        exception_samples.push_back(std::move(*sample));
    }
}

}  // namespace callvane
