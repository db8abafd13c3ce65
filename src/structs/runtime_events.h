// RuntimeEvents: what the PHP runtime did besides calls while a trace ran:
// errors per severity bucket, thrown exceptions, compiled files with their
// compile time, and magic-method calls, each with a bounded list of samples.
// One store per thread profiler; the engine hooks (zend/runtime_hooks.*) and
// call begin feed it, the payload writes it under "e".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"

namespace callvane {

// At most this many error samples, exception samples and compiled-file names
// are kept between two resets; later events are only counted.
inline constexpr size_t MAX_EVENT_SAMPLES = 100;

// The 17 magic methods, each counted under its PHP method name (its bucket).
struct MagicMethodKind {
    enum Kind : uint8_t {
        Construct,
        Destruct,
        Call,
        CallStatic,
        Get,
        Set,
        Isset,
        Unset,
        Invoke,
        ToString,
        Clone,
        Sleep,
        Wakeup,
        SetState,
        DebugInfo,
        Serialize,
        Unserialize,
    };
    static constexpr size_t COUNT = 17;

    Kind kind = Construct;

    constexpr MagicMethodKind() noexcept = default;
    constexpr MagicMethodKind(Kind k) noexcept : kind(k) {}
    constexpr operator Kind() const noexcept { return kind; }

    // The PHP method name of a kind.
    static std::string_view bucket(MagicMethodKind k) noexcept;
    std::string_view bucket() const noexcept { return bucket(*this); }
    // The kind whose PHP name equals `name` byte for byte (case-sensitive).
    static std::optional<MagicMethodKind> from_name(std::string_view name) noexcept;
};

// The five buckets PHP error types are counted in.
struct ErrorBucket {
    enum Kind : uint8_t { Warning, Parse, Notice, Deprecated, Error };
    static constexpr size_t COUNT = 5;

    // "warning", "parse", "notice", "deprecated", "error".
    static std::string_view name(Kind k) noexcept;
    // The bucket of a PHP error type, by exact value: any type that is not one
    // of the warning, parse, notice or deprecated types (also one with an
    // extra bit set) is an "error".
    static Kind of_type(int32_t type) noexcept;
};

// The bucket name of a PHP error type (a static text).
inline std::string_view severity_bucket(int32_t type) noexcept { return ErrorBucket::name(ErrorBucket::of_type(type)); }

struct ErrorSample {
    String severity;  // the bucket name
    String file;
    uint32_t line = 0;
    String message;
};

struct ExceptionSample {
    String class_name;
    String message;
    String file;
    uint32_t line = 0;
};

struct RuntimeEvents {
    // Errors per bucket and magic-method calls per kind: plain 32-bit
    // increments (they wrap). A bucket or kind is present from its first event
    // on, even when its count wrapped to 0.
    std::array<uint32_t, ErrorBucket::COUNT> error_counts{};
    uint32_t error_buckets_present = 0;  // bit i: bucket i has been recorded
    Vector<ErrorSample> error_samples;
    uint32_t exception_count = 0;  // saturating
    Vector<ExceptionSample> exception_samples;
    uint32_t compile_count = 0;    // saturating
    uint64_t compile_time_us = 0;  // saturating
    Vector<String> compiled_files;
    std::array<uint32_t, MagicMethodKind::COUNT> magic_method_counts{};
    uint32_t magic_methods_present = 0;  // bit i: kind i has been recorded

    // Whether a sample (or file name) given now would still be kept; the hooks
    // build none otherwise.
    bool wants_error_sample() const noexcept { return error_samples.size() < MAX_EVENT_SAMPLES; }
    bool wants_exception_sample() const noexcept { return exception_samples.size() < MAX_EVENT_SAMPLES; }
    bool wants_compiled_file() const noexcept { return compiled_files.size() < MAX_EVENT_SAMPLES; }

    // Counts one error; the sample, when given, is kept while fewer than
    // MAX_EVENT_SAMPLES are held, its message without the user information
    // and fragment of its URLs (message_cut.h).
    void record_error(ErrorBucket::Kind bucket, ErrorSample* sample);
    // Counts one compilation of `micros` microseconds; a non-null file name
    // is kept while fewer than MAX_EVENT_SAMPLES are held.
    void record_compile(String* file, uint64_t micros);
    // Counts one thrown exception; the sample as for errors, message cut alike.
    void record_exception(ExceptionSample* sample);

    void record_magic_method(MagicMethodKind kind) noexcept {
        magic_method_counts[kind.kind] += 1;
        magic_methods_present |= 1u << kind.kind;
    }

    std::optional<uint32_t> error_count(ErrorBucket::Kind bucket) const noexcept {
        if (!(error_buckets_present & (1u << bucket))) return std::nullopt;
        return error_counts[bucket];
    }
    std::optional<uint32_t> magic_method_count(MagicMethodKind kind) const noexcept {
        if (!(magic_methods_present & (1u << kind.kind))) return std::nullopt;
        return magic_method_counts[kind.kind];
    }
    size_t error_bucket_count() const noexcept { return __builtin_popcount(error_buckets_present); }
    size_t magic_method_kind_count() const noexcept { return __builtin_popcount(magic_methods_present); }

    // f(bucket name, count) for every recorded bucket, in bucket order.
    template <class F>
    void for_each_error_count(F&& f) const {
        for (size_t i = 0; i < ErrorBucket::COUNT; ++i) {
            if (error_buckets_present & (1u << i)) f(ErrorBucket::name(static_cast<ErrorBucket::Kind>(i)), error_counts[i]);
        }
    }
    // f(bucket name, count) for every recorded kind, in kind order.
    template <class F>
    void for_each_magic_method_count(F&& f) const {
        for (size_t i = 0; i < MagicMethodKind::COUNT; ++i) {
            if (magic_methods_present & (1u << i)) {
                f(MagicMethodKind::bucket(static_cast<MagicMethodKind::Kind>(i)), magic_method_counts[i]);
            }
        }
    }

    // True when nothing at all has been recorded.
    bool is_empty() const noexcept {
        return error_buckets_present == 0 && error_samples.empty() && exception_count == 0 &&
               exception_samples.empty() && compile_count == 0 && compile_time_us == 0 && compiled_files.empty() &&
               magic_methods_present == 0;
    }
};

// The calling thread's store: its profiler's (the engine tests link their own).
RuntimeEvents& thread_runtime_events();

}  // namespace callvane
