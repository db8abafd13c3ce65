/*
 * Turns the JSON text of PHP's OPcache status and configuration into typed records, and condenses
 * a status into the payload's figures. Constant tables pair JSON keys with member accessors; a SAX
 * handler follows them as the parser feeds it events and writes straight into a local record,
 * which is handed out only if the whole text was accepted. Nested values push a level that the
 * matching end event pops, and a handler that returns false ends the parse. The hit and miss
 * baseline is separate state, one per thread, and make_stats uses only the baseline passed to it.
 */
#include "structs/opcache_stats.h"

#include <charconv>
#include <cstddef>
#include <span>

#include <nlohmann/json.hpp>

#include "common/hash.h"

namespace callvane::opcache {

namespace {

// ---- Record layouts: which JSON key fills which field, and how it is read.

enum class Kind : uint8_t { Bool, U32, U64, F32, Text, Record, OptionalRecord };

struct RecordLayout;

// One row of a table. The order of rows matters: the array form has no keys, so a value's position
// alone selects its row.
struct FieldLayout {
    std::string_view key;
    Kind kind;
    void* (*locate)(void* record);      // the field inside its record
    const RecordLayout* sub = nullptr;  // Record and OptionalRecord
};

// Views a table without owning it, so the array behind `fields` must outlive the layout; the
// tables here are namespace-scope constants.
struct RecordLayout {
    std::span<const FieldLayout> fields;
};

// Left undefined, so a template argument that is not a pointer to member fails to compile; the
// specialization below extracts the class from one.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
};

// Instantiated once per member, which gives every row a plain function pointer with the same
// signature. The cast trusts that `record` points to exactly the class that Member belongs to, so
// a layout must only be used with a target of its own record type.
template <auto Member>
void* at(void* record) {
    using C = typename MemberOf<decltype(Member)>::Class;
    return &(static_cast<C*>(record)->*Member);
}

// Nothing ties `kind` to the member's real type at compile time. The reader casts the located
// address by `kind` alone, so a U32 row must name a uint32_t member, a Text row a String, and so
// on.
template <auto Member>
constexpr FieldLayout field(std::string_view key, Kind kind, const RecordLayout* sub = nullptr) {
    return {key, kind, &at<Member>, sub};
}

constexpr FieldLayout MEMORY_USAGE_FIELDS[] = {
    field<&RawMemoryUsage::used_memory>("used_memory", Kind::U64),
    field<&RawMemoryUsage::free_memory>("free_memory", Kind::U64),
    field<&RawMemoryUsage::wasted_memory>("wasted_memory", Kind::U64),
    field<&RawMemoryUsage::current_wasted_percentage>("current_wasted_percentage", Kind::F32),
};
constexpr RecordLayout MEMORY_USAGE{MEMORY_USAGE_FIELDS};

constexpr FieldLayout INTERNED_STRINGS_FIELDS[] = {
    field<&RawInternedStrings::buffer_size>("buffer_size", Kind::U64),
    field<&RawInternedStrings::used_memory>("used_memory", Kind::U64),
    field<&RawInternedStrings::free_memory>("free_memory", Kind::U64),
    field<&RawInternedStrings::number_of_strings>("number_of_strings", Kind::U32),
};
constexpr RecordLayout INTERNED_STRINGS{INTERNED_STRINGS_FIELDS};

constexpr FieldLayout STATISTICS_FIELDS[] = {
    field<&RawOpcacheStatistics::num_cached_scripts>("num_cached_scripts", Kind::U32),
    field<&RawOpcacheStatistics::num_cached_keys>("num_cached_keys", Kind::U32),
    field<&RawOpcacheStatistics::max_cached_keys>("max_cached_keys", Kind::U32),
    field<&RawOpcacheStatistics::hits>("hits", Kind::U64),
    field<&RawOpcacheStatistics::misses>("misses", Kind::U64),
    field<&RawOpcacheStatistics::oom_restarts>("oom_restarts", Kind::U32),
    field<&RawOpcacheStatistics::hash_restarts>("hash_restarts", Kind::U32),
    field<&RawOpcacheStatistics::manual_restarts>("manual_restarts", Kind::U32),
    field<&RawOpcacheStatistics::opcache_hit_rate>("opcache_hit_rate", Kind::F32),
};
constexpr RecordLayout STATISTICS{STATISTICS_FIELDS};

constexpr FieldLayout JIT_FIELDS[] = {
    field<&RawJit::enabled>("enabled", Kind::Bool),
    field<&RawJit::on>("on", Kind::Bool),
    field<&RawJit::kind>("kind", Kind::U32),
    field<&RawJit::opt_level>("opt_level", Kind::U32),
    field<&RawJit::buffer_size>("buffer_size", Kind::U64),
    field<&RawJit::buffer_free>("buffer_free", Kind::U64),
};
constexpr RecordLayout JIT{JIT_FIELDS};

// Nested layouts have to be defined above this table because its rows take their addresses. In
// array form the first four values are the booleans, the next three the nested records and the
// eighth is jit.
constexpr FieldLayout STATUS_FIELDS[] = {
    field<&RawOpcacheStatus::opcache_enabled>("opcache_enabled", Kind::Bool),
    field<&RawOpcacheStatus::cache_full>("cache_full", Kind::Bool),
    field<&RawOpcacheStatus::restart_pending>("restart_pending", Kind::Bool),
    field<&RawOpcacheStatus::restart_in_progress>("restart_in_progress", Kind::Bool),
    field<&RawOpcacheStatus::memory_usage>("memory_usage", Kind::Record, &MEMORY_USAGE),
    field<&RawOpcacheStatus::interned_strings_usage>("interned_strings_usage", Kind::Record, &INTERNED_STRINGS),
    field<&RawOpcacheStatus::opcache_statistics>("opcache_statistics", Kind::Record, &STATISTICS),
    field<&RawOpcacheStatus::jit>("jit", Kind::OptionalRecord, &JIT),
};
constexpr RecordLayout STATUS{STATUS_FIELDS};

// PHP's directive names carry the "opcache." prefix inside the key itself, and keys are compared
// whole, so a row without the prefix would match nothing and its directive would silently keep its
// default.
constexpr FieldLayout DIRECTIVES_FIELDS[] = {
    field<&OpcacheConfig::validate_timestamps>("opcache.validate_timestamps", Kind::Bool),
    field<&OpcacheConfig::revalidate_freq>("opcache.revalidate_freq", Kind::U32),
    field<&OpcacheConfig::save_comments>("opcache.save_comments", Kind::Bool),
    field<&OpcacheConfig::huge_code_pages>("opcache.huge_code_pages", Kind::Bool),
    field<&OpcacheConfig::jit>("opcache.jit", Kind::Text),
    field<&OpcacheConfig::preload>("opcache.preload", Kind::Text),
    field<&OpcacheConfig::memory_consumption>("opcache.memory_consumption", Kind::U64),
    field<&OpcacheConfig::max_accelerated_files>("opcache.max_accelerated_files", Kind::U32),
};
constexpr RecordLayout DIRECTIVES{DIRECTIVES_FIELDS};

constexpr FieldLayout CONFIGURATION_FIELDS[] = {
    field<&RawOpcacheConfiguration::directives>("directives", Kind::Record, &DIRECTIVES),
};
constexpr RecordLayout CONFIGURATION{CONFIGURATION_FIELDS};

// Every record above has fewer fields than the bits of its `seen` mask.
static_assert(std::size(STATISTICS_FIELDS) <= 64 && std::size(DIRECTIVES_FIELDS) <= 64);

// ---- The reader: one level per open object or array, kept in a list (the
// parser itself does not recurse either).

using Json = nlohmann::basic_json<std::map, std::vector, String>;
using JsonString = Json::string_t;

// Every value event first asks next_value for its field, which also consumes that field, and then
// checks the kind before writing. A null field means the value is skipped, which still counts as
// success.
class RecordReader final : public nlohmann::json_sax<Json> {
public:
    RecordReader(const RecordLayout& top, void* target) : top_(top), top_target_(target) {}

    bool null() override {
        const FieldLayout* f = nullptr;
        if (!next_value(f)) return false;
        if (!f) return true;  // skipped
        // Null is a value only for the optional record; a null boolean, number, text or plain
        // record refuses the whole text instead of leaving the default.
        if (f->kind != Kind::OptionalRecord) return false;
        static_cast<std::optional<RawJit>*>(f->locate(target()))->reset();
        return true;
    }

    bool boolean(bool v) override {
        const FieldLayout* f = nullptr;
        if (!next_value(f)) return false;
        if (!f) return true;
        if (f->kind != Kind::Bool) return false;
        *static_cast<bool*>(f->locate(target())) = v;
        return true;
    }

    // Only negative integers arrive here (a leading minus sign).
    bool number_integer(Json::number_integer_t v) override {
        const FieldLayout* f = nullptr;
        if (!next_value(f)) return false;
        if (!f) return true;
        // A negative number for an unsigned field fails the read rather than wrapping or being
        // clamped; "-0" arrives here too and is refused for hits.
        if (f->kind != Kind::F32) return false;
        *static_cast<float*>(f->locate(target())) = static_cast<float>(v);
        return true;
    }

    bool number_unsigned(Json::number_unsigned_t v) override {
        const FieldLayout* f = nullptr;
        if (!next_value(f)) return false;
        if (!f) return true;
        // This only computes an address; nothing is written until the kind and the range have been
        // checked.
        void* p = f->locate(target());
        switch (f->kind) {
            case Kind::U64:
                *static_cast<uint64_t*>(p) = v;
                return true;
            case Kind::U32:
                // 4294967295 still fits, 4294967296 is refused; without the check the cast below
                // would turn the latter into 0.
                if (v > 0xffffffffull) return false;
                *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v);
                return true;
            case Kind::F32:
                *static_cast<float*>(p) = static_cast<float>(v);
                return true;
            default:
                return false;
        }
    }

    // A fraction, an exponent, or an integer beyond 64 bits.
    bool number_float(Json::number_float_t v, const JsonString& raw) override {
        const FieldLayout* f = nullptr;
        if (!next_value(f)) return false;
        if (!f) return true;
        if (f->kind != Kind::F32) return false;
        // Rounded once, from the decimal text to the nearest float.
        float out = 0;
        const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
        // A text outside float's range, such as 1e39, makes from_chars report an error and leave
        // `out` untouched; narrowing the parser's double then gives infinity. The end check makes
        // sure that the entire token was used.
        if (ec != std::errc() || end != raw.data() + raw.size()) out = static_cast<float>(v);
        *static_cast<float*>(f->locate(target())) = out;
        return true;
    }

    bool string(JsonString& v) override {
        const FieldLayout* f = nullptr;
        if (!next_value(f)) return false;
        if (!f) return true;
        if (f->kind != Kind::Text) return false;
        static_cast<String*>(f->locate(target()))->assign(v.data(), v.size());
        return true;
    }

    bool binary(Json::binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }

    bool key(JsonString& k) override {
        Level& l = levels_.back();
        const std::string_view key(k.data(), k.size());
        // Recorded for skipped objects as well, so a repeated key is refused even deep inside a
        // value that nobody reads. The set belongs to the level, so the same key may appear in
        // different objects.
        if (!l.keys.insert(String(key)).second) return false;  // repeated key
        // Stays null for an unknown key, and that is what makes next_value report the following
        // value as skipped.
        l.pending = nullptr;
        if (l.layout) {
            for (const FieldLayout& f : l.layout->fields) {
                if (f.key == key) {
                    l.pending = &f;
                    break;
                }
            }
        }
        return true;
    }

    bool end_object() override {
        levels_.pop_back();
        return true;
    }
    bool end_array() override {
        levels_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // State of one open object or array. Either `pending` or `next_index` selects the next field,
    // depending on `is_array`.
    struct Level {
        const RecordLayout* layout = nullptr;  // null while skipping a value
        void* target = nullptr;                // the record being filled
        bool is_array = false;
        size_t next_index = 0;                 // array form: the next field
        const FieldLayout* pending = nullptr;  // object form: the field of the last key
        HashSet<String, SeededStrHash, StrEq> keys;  // object form: keys seen
    };

    // The record of the innermost open level. While a nested value is being opened this is still
    // the parent, because open() pushes the new level last.
    void* target() const { return levels_.back().target; }

    // Where the value that starts now goes: `f` is its field, or null when it
    // is skipped. False when it may not come here at all.
    bool next_value(const FieldLayout*& f) {
        f = nullptr;
        if (levels_.empty()) return false;  // a top-level value that is no record
        Level& l = levels_.back();
        // Below a skipped value there is no layout, so everything nested in it is skipped too,
        // whatever its kind or number.
        if (!l.layout) return true;
        if (l.is_array) {
            // Too few values are fine, since end_array does not count them and the remaining
            // fields keep their defaults; a seventh value for jit, which has six fields, is
            // refused.
            if (l.next_index >= l.layout->fields.size()) return false;  // surplus value
            f = &l.layout->fields[l.next_index++];
        } else {
            f = l.pending;
            l.pending = nullptr;
        }
        return true;
    }

    // Starts a level for the top record, a nested record or a skipped value. A scalar field given
    // an object or array is refused, while either bracket is accepted for a record.
    bool open(bool is_array) {
        Level level;
        level.is_array = is_array;
        if (levels_.empty()) {
            if (started_) return false;
            // levels_ is empty again once the top value has closed, so this flag is what
            // distinguishes the first top-level value from another one.
            started_ = true;
            level.layout = &top_;
            level.target = top_target_;
        } else {
            const FieldLayout* f = nullptr;
            // Runs against the parent level, before the push, so that the parent's key or array
            // position is used up by this nested value.
            if (!next_value(f)) return false;
            if (f) {
                if (f->kind == Kind::Record) {
                    level.target = f->locate(target());
                } else if (f->kind == Kind::OptionalRecord) {
                    auto* slot = static_cast<std::optional<RawJit>*>(f->locate(target()));
                    // Engages the optional with a fresh default record, so an empty "jit" object
                    // gives a present record with default fields, unlike null or an absent key.
                    // The pointer stays valid because the record does not move during the parse.
                    level.target = &slot->emplace();
                } else {
                    return false;
                }
                level.layout = f->sub;
            }
        }
        levels_.push_back(std::move(level));
        return true;
    }

    const RecordLayout& top_;
    void* top_target_;
    bool started_ = false;
    Vector<Level> levels_;
};

// Works on a local record, so a text that fails halfway never exposes partly filled fields.
// Exceptions, such as a failed allocation, also end as an empty result because they must not leave
// a noexcept function.
template <class Record>
std::optional<Record> read_record(std::string_view json, const RecordLayout& layout) noexcept {
    try {
        Record record;
        RecordReader reader(layout, &record);
        // The JSON text parser alone (no comments, no exceptions); strict:
        // nothing but whitespace may follow the value.
        auto input = nlohmann::detail::input_adapter(json.data(), json.data() + json.size());
        nlohmann::detail::parser<Json, decltype(input)> parser(std::move(input), nullptr, false, false);
        if (!parser.sax_parse(&reader, true)) return std::nullopt;
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

// Floors at zero because the counters can go back: 7 now against 9 then gives 0, where a plain
// unsigned subtraction would wrap to 18446744073709551614.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Each thread sees only its own value, so access needs no lock, and a baseline set on one thread
// is not visible on another.
thread_local std::optional<OpcacheBaseline> OPCACHE_BASELINE;

}  // namespace

std::optional<OpcacheBaseline> baseline() noexcept { return OPCACHE_BASELINE; }
void set_baseline(std::optional<OpcacheBaseline> b) noexcept { OPCACHE_BASELINE = b; }
void clear_baseline() noexcept { OPCACHE_BASELINE.reset(); }

std::optional<RawOpcacheStatus> read_status(std::string_view json) noexcept {
    return read_record<RawOpcacheStatus>(json, STATUS);
}

std::optional<RawOpcacheConfiguration> read_configuration(std::string_view json) noexcept {
    return read_record<RawOpcacheConfiguration>(json, CONFIGURATION);
}

// Here `baseline` is the parameter, not the function of that name, so the thread's stored value is
// not consulted.
OpcacheStats make_stats(const RawOpcacheStatus& s, const std::optional<OpcacheBaseline>& baseline,
                        std::optional<OpcacheConfig> config) {
    const RawOpcacheStatistics& st = s.opcache_statistics;
    OpcacheStats o;
    o.opcache_enabled = s.opcache_enabled;
    o.cache_full = s.cache_full;
    // Without a baseline both differences stay 0 instead of showing the totals.
    if (baseline) {
        o.hits_since_baseline = since(st.hits, baseline->hits);
        o.misses_since_baseline = since(st.misses, baseline->misses);
    }
    o.num_cached_scripts = st.num_cached_scripts;
    o.used_memory = s.memory_usage.used_memory;
    o.free_memory = s.memory_usage.free_memory;
    o.wasted_memory = s.memory_usage.wasted_memory;
    o.interned_used_memory = s.interned_strings_usage.used_memory;
    o.number_of_strings = s.interned_strings_usage.number_of_strings;
    o.opcache_hit_rate = st.opcache_hit_rate;
    o.restart_pending = s.restart_pending;
    o.restart_in_progress = s.restart_in_progress;
    o.current_wasted_percentage = s.memory_usage.current_wasted_percentage;
    o.interned_buffer_size = s.interned_strings_usage.buffer_size;
    o.interned_free_memory = s.interned_strings_usage.free_memory;
    o.num_cached_keys = st.num_cached_keys;
    o.max_cached_keys = st.max_cached_keys;
    o.oom_restarts = st.oom_restarts;
    o.hash_restarts = st.hash_restarts;
    o.manual_restarts = st.manual_restarts;
    // Without a JIT record the flattened jit fields keep false and 0, so the result does not tell
    // an absent JIT from one that reports only zeros. A missing configuration, in contrast, stays
    // visible as an empty optional.
    if (s.jit) {
        o.jit_enabled = s.jit->enabled;
        o.jit_on = s.jit->on;
        o.jit_kind = s.jit->kind;
        o.jit_opt_level = s.jit->opt_level;
        o.jit_buffer_size = s.jit->buffer_size;
        o.jit_buffer_free = s.jit->buffer_free;
    }
    o.config = std::move(config);
    return o;
}

}  // namespace callvane::opcache
