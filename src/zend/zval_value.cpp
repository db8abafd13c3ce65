#include "zend/zval_value.h"

#include <charconv>
#include <cmath>

namespace callvane {

ZvalValue& ZvalValue::operator=(ZvalValue&& o) noexcept {
    if (this != &o) {
        release_array();
        kind_ = o.kind_;
        b_ = o.b_;
        l_ = o.l_;
        d_ = o.d_;
        s_ = std::move(o.s_);
        a_ = std::move(o.a_);
        std::memcpy(cell_, o.cell_, sizeof cell_);
    }
    return *this;
}

ZvalValue::~ZvalValue() { release_array(); }

// Nested arrays are torn down with an explicit stack, so that a deeply nested
// value cannot exhaust the C stack.
void ZvalValue::release_array() noexcept {
    if (!a_) return;
    Vector<Box<ZvalArray>> pending;
    try {
        pending.push_back(std::move(a_));
        while (!pending.empty()) {
            Box<ZvalArray> arr = std::move(pending.back());
            pending.pop_back();
            for (auto& [key, child] : *arr) {
                if (child.a_) pending.push_back(std::move(child.a_));
            }
        }
    } catch (...) {
        // Out of memory for the stack: fall back to plain destruction.
    }
}

String format_double_shortest(double d) {
    if (std::isnan(d)) return String("NaN");
    if (std::isinf(d)) return String(d < 0 ? "-inf" : "inf");
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec != std::errc()) return String();
    return String(buf, res.ptr);
}

String ZvalValue::display() const {
    switch (kind_) {
        case Kind::Undef: return String("Undefined");
        case Kind::Null: return String("NULL");
        case Kind::Bool: return String(b_ ? "true" : "false");
        case Kind::Long: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, l_);
            return String(buf, res.ptr);
        }
        case Kind::Double: return format_double_shortest(d_);
        case Kind::String: return s_;
        case Kind::Array: return String("Array");
        case Kind::Object: return String("Object");
        case Kind::Resource: return String("Resource");
        case Kind::Reference: return String("Reference");
    }
    return String();
}

}  // namespace callvane
