#include "structs/runtime_events.h"

namespace callvane {

namespace {
constexpr std::string_view MAGIC_NAMES[MagicMethodKind::COUNT] = {
    "__construct", "__destruct", "__call",     "__callStatic", "__get",       "__set",
    "__isset",     "__unset",    "__invoke",   "__toString",   "__clone",     "__sleep",
    "__wakeup",    "__set_state", "__debugInfo", "__serialize", "__unserialize",
};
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

}  // namespace callvane
