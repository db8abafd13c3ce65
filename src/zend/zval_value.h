// ZvalValue: an owned copy of a PHP value taken for reading.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/alloc.h"
#include "common/hash.h"

namespace callvane {

class ZvalValue;
using ZvalArray = HashMap<String, ZvalValue, SeededStrHash, StrEq>;

class ZvalValue {
public:
    enum class Kind : uint8_t { Undef, Null, Bool, Long, Double, String, Array, Object, Resource, Reference };

    ZvalValue() noexcept = default;
    static ZvalValue undef() { return ZvalValue(); }
    static ZvalValue null() { return with_kind(Kind::Null); }
    static ZvalValue boolean(bool b) { auto v = with_kind(Kind::Bool); v.b_ = b; return v; }
    static ZvalValue integer(int64_t i) { auto v = with_kind(Kind::Long); v.l_ = i; return v; }
    static ZvalValue dbl(double d) { auto v = with_kind(Kind::Double); v.d_ = d; return v; }
    static ZvalValue string(String s) { auto v = with_kind(Kind::String); v.s_ = std::move(s); return v; }
    static ZvalValue array() { auto v = with_kind(Kind::Array); v.a_ = make_box<ZvalArray>(); return v; }
    static ZvalValue object() { return with_kind(Kind::Object); }
    static ZvalValue resource() { return with_kind(Kind::Resource); }
    // A copy of the engine's 16-byte cell; never read through.
    static ZvalValue reference(const void* cell16) {
        auto v = with_kind(Kind::Reference);
        std::memcpy(v.cell_, cell16, sizeof v.cell_);
        return v;
    }

    ZvalValue(ZvalValue&&) noexcept = default;
    ZvalValue& operator=(ZvalValue&& o) noexcept;
    ZvalValue(const ZvalValue&) = delete;
    ZvalValue& operator=(const ZvalValue&) = delete;
    ~ZvalValue();

    Kind kind() const noexcept { return kind_; }
    bool as_bool() const noexcept { return b_; }
    int64_t as_long() const noexcept { return l_; }
    double as_double() const noexcept { return d_; }
    const String& as_string() const noexcept { return s_; }
    // Non-null for arrays.
    ZvalArray* as_array() const noexcept { return a_.get(); }
    const unsigned char* reference_cell() const noexcept { return cell_; }

    // The display text of the value ("NULL", "true", "Array", ...).
    String display() const;

private:
    static ZvalValue with_kind(Kind k) { ZvalValue v; v.kind_ = k; return v; }
    void release_array() noexcept;

    Kind kind_ = Kind::Undef;
    bool b_ = false;
    int64_t l_ = 0;
    double d_ = 0;
    String s_;
    Box<ZvalArray> a_;
    unsigned char cell_[16] = {};
};

// Shortest decimal text that reads back as the same double, never in exponent
// form ("5", "0.1", "-0", "NaN", "inf", "-inf").
String format_double_shortest(double d);

}  // namespace callvane
