#include "argument_capture.h"

#include <charconv>
#include <cmath>

#include "common/thread_cells.h"
#include "structs/symbol.h"
#include "calldetail/trace_recorders.h"
#include "zend/zval_value.h"

namespace callvane::argument_capture {

namespace {
thread_local Box<ArgumentCaptureConfig> ARG_CAPTURE_CONFIG;

constexpr std::string_view ARG_KEYS[MAX_ARG_KEYS] = {
    "arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7", "arg8", "arg9", "arg10",
};

// Lower-case form of one position of a UTF-8 text, as far as the ASCII
// redaction words can tell: ASCII letters fold, and KELVIN SIGN (U+212A),
// whose lower case is the ASCII "k", folds to 'k'. Every other character's
// lower case is outside ASCII (or, for U+0130, an "i" followed by a combining
// dot, which no word can match across), so it is kept as non-ASCII bytes.
String fold_for_search(std::string_view s) {
    String out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(s[i + 2]) == 0xAA) {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

String format_double_fixed6(double d) {
    if (std::isnan(d)) return String("NaN");
    if (std::isinf(d)) return String(d < 0 ? "-inf" : "inf");
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    if (res.ec != std::errc()) return String();
    return String(buf, res.ptr);
}

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }
}  // namespace

ArgumentCaptureConfig& config() {
    if (!ARG_CAPTURE_CONFIG) ARG_CAPTURE_CONFIG = make_box<ArgumentCaptureConfig>();
    return *ARG_CAPTURE_CONFIG;
}

bool is_captured(std::string_view function_name) {
    const ArgumentCaptureConfig& cfg = config();
    return !cfg.capture_functions.empty() && cfg.capture_functions.find(function_name) != cfg.capture_functions.end();
}

void add_function(std::string_view function_name) {
    config().capture_functions.emplace(function_name);
    thread_cells().arg_capture_active = true;
}

void clear_functions() {
    config().capture_functions.clear();
    thread_cells().arg_capture_active = false;
}

std::string_view arg_key(uint32_t i) noexcept {
    return (i >= 1 && i <= MAX_ARG_KEYS) ? ARG_KEYS[i - 1] : std::string_view();
}

bool is_secret(std::string_view s) noexcept {
    try {
        const String folded = fold_for_search(s);
        const std::string_view f(folded);
        for (std::string_view w : REDACTION_WORDS) {
            if (f.find(w) != std::string_view::npos) return true;
        }
        return false;
    } catch (...) {
        return true;  // cannot look: keep it out
    }
}

String render_captured_value(const ZvalValue& value, size_t max_string_len) {
    using K = ZvalValue::Kind;
    switch (value.kind()) {
        case K::Undef: return String("undefined");
        case K::Null: return String("null");
        case K::Bool: return String(value.as_bool() ? "true" : "false");
        case K::Long: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, value.as_long());
            return String(buf, res.ptr);
        }
        case K::Double: return format_double_fixed6(value.as_double());
        case K::String: {
            const String& s = value.as_string();
            if (is_secret(s)) return String(REDACTED);
            if (s.size() <= max_string_len) return s;
            size_t cut = max_string_len;
            while (cut > 0 && is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
            String out(s.data(), cut);
            out.append("...");
            return out;
        }
        case K::Array: return String("[array]");
        case K::Object: return String("[object]");
        case K::Resource: return String("[resource]");
        case K::Reference: return String("[reference]");
    }
    return String("undefined");
}

void capture_values(Symbol& frame, const ZvalValue* values, size_t count, const ArgumentCaptureConfig& cfg) {
    size_t n = count < cfg.max_args ? count : cfg.max_args;
    if (n > MAX_ARG_KEYS) n = MAX_ARG_KEYS;
    for (size_t i = 0; i < n; ++i) {
        frame.set_meta_owned(ARG_KEYS[i], render_captured_value(values[i], cfg.max_string_len));
    }
}

void capture_arguments(Symbol& frame, const void* execute_data) {
    const ArgumentCaptureConfig& cfg = config();
    uint32_t n = trace_callbacks::arg_count(execute_data);
    if (n > cfg.max_args) n = cfg.max_args;
    if (n > MAX_ARG_KEYS) n = MAX_ARG_KEYS;
    for (uint32_t i = 1; i <= n; ++i) {
        const void* a = trace_callbacks::arg(execute_data, i);
        if (!a) break;
        const ZvalValue v = read_argument(a);
        frame.set_meta_owned(ARG_KEYS[i - 1], render_captured_value(v, cfg.max_string_len));
    }
}

}  // namespace callvane::argument_capture
