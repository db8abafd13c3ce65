// The argument readers of call detail and the statement map over fake call
// frames (testing::FakeFrame, whose arguments are ZvalValue), for unit tests.
#include <charconv>

#include "testing/fake_engine.h"
#include "zend/calldetail/statement_map.h"
#include "calldetail/trace_recorders.h"

namespace callvane {

namespace {
const ZvalValue* fake_value(const void* zv) { return static_cast<const ZvalValue*>(zv); }
}  // namespace

namespace trace_callbacks {

uint32_t arg_count(const void* ex) noexcept {
    const auto* frame = static_cast<const testing::FakeFrame*>(ex);
    return frame ? static_cast<uint32_t>(frame->args.size()) : 0;
}

const void* arg(const void* ex, uint32_t n) noexcept {
    const auto* frame = static_cast<const testing::FakeFrame*>(ex);
    if (!frame || n == 0 || n > frame->args.size()) return nullptr;
    return &frame->args[n - 1];
}

std::optional<String> string_arg(const void* ex, uint32_t n) {
    const ZvalValue* v = fake_value(arg(ex, n));
    if (!v || v->kind() != ZvalValue::Kind::String) return std::nullopt;
    return v->as_string();
}

std::optional<size_t> string_arg_length(const void* ex, uint32_t n) noexcept {
    const ZvalValue* v = fake_value(arg(ex, n));
    if (!v || v->kind() != ZvalValue::Kind::String) return std::nullopt;
    return v->as_string().size();
}

void record_zval_meta(Symbol& frame, MetaKey key, const void* zv) {
    const ZvalValue* v = fake_value(zv);
    if (!v) return;
    using K = ZvalValue::Kind;
    switch (v->kind()) {
        case K::String: frame.set_meta_owned(key, v->as_string()); return;
        case K::Null: frame.set_meta_fixed(key, "null"); return;
        case K::Bool: frame.set_meta_fixed(key, v->as_bool() ? "true" : "false"); return;
        case K::Long: {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v->as_long());
            frame.set_meta_owned(key, String(buf, res.ptr));
            return;
        }
        case K::Double: frame.set_meta_owned(key, format_double_shortest(v->as_double())); return;
        case K::Array: frame.set_meta_fixed(key, "Array"); return;
        case K::Object: frame.set_meta_fixed(key, "Object"); return;
        case K::Resource: frame.set_meta_fixed(key, "Resource"); return;
        case K::Reference: frame.set_meta_fixed(key, "Reference"); return;
        default: frame.set_meta_fixed(key, "undefined"); return;
    }
}

void* this_object(const void* ex) noexcept {
    const auto* frame = static_cast<const testing::FakeFrame*>(ex);
    return frame ? frame->this_object : nullptr;
}

bool value_is_object(const void* zv) noexcept {
    const ZvalValue* v = fake_value(zv);
    return v && v->kind() == ZvalValue::Kind::Object;
}

// A fake object result is an Object value; its identity is its address.
void* value_object(const void* zv) noexcept {
    return value_is_object(zv) ? const_cast<void*>(zv) : nullptr;
}

bool value_is_string(const void* zv) noexcept {
    const ZvalValue* v = fake_value(zv);
    return v && v->kind() == ZvalValue::Kind::String;
}

bool value_is_false(const void* zv) noexcept {
    const ZvalValue* v = fake_value(zv);
    return v && v->kind() == ZvalValue::Kind::Bool && !v->as_bool();
}

}  // namespace trace_callbacks

// Without the engine's weak references: entries stay until replaced or cleared.
namespace statement_map {

namespace {
HashMap<void*, TrackedStatement>& fake_map() {
    static HashMap<void*, TrackedStatement> m;
    return m;
}
}  // namespace

void remember(void* object, String sql, std::string_view query_type) {
    if (!object) return;
    TrackedStatement& e = fake_map()[object];
    e.sql = std::move(sql);
    e.query_type = query_type;
    e.active = false;
}

const TrackedStatement* tracked(void* object) noexcept {
    auto it = fake_map().find(object);
    return it == fake_map().end() ? nullptr : &it->second;
}

void set_active(void* object, bool active) noexcept {
    auto it = fake_map().find(object);
    if (it != fake_map().end()) it->second.active = active;
}

void clear() noexcept { fake_map().clear(); }

size_t size() noexcept { return fake_map().size(); }

}  // namespace statement_map
}  // namespace callvane
