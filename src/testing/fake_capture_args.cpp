// Argument capture's argument reader over fake call frames, whose arguments
// are ZvalValue already.
#include "argument_capture.h"
#include "zend/zval_value.h"

namespace callvane::argument_capture {

// Rebuilds the value through the factory of its kind. zv must point at a ZvalValue: it is cast and
// read without a null check.
ZvalValue read_argument(const void* zv) {
    const auto* v = static_cast<const ZvalValue*>(zv);
    using K = ZvalValue::Kind;
    switch (v->kind()) {
        case K::Null: return ZvalValue::null();
        case K::Bool: return ZvalValue::boolean(v->as_bool());
        case K::Long: return ZvalValue::integer(v->as_long());
        case K::Double: return ZvalValue::dbl(v->as_double());
        case K::String: return ZvalValue::string(v->as_string());
        // An array, object or resource keeps its kind only; nothing of its contents is passed on.
        case K::Array: return ZvalValue::array();
        case K::Object: return ZvalValue::object();
        case K::Resource: return ZvalValue::resource();
        // Hands on the cell itself, not the value behind it.
        case K::Reference: return ZvalValue::reference(v->reference_cell());
        default: return ZvalValue::undef();
    }
}

}  // namespace callvane::argument_capture
