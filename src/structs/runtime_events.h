// RuntimeEvents: what the PHP runtime did besides calls while a trace ran.
// For now it holds the magic-method counts; errors, exceptions and compiled
// files join it later (each as its own fields and record_* operation).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace callvane {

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

struct RuntimeEvents {
    // Magic-method calls per kind; plain 32-bit increments (they wrap). A kind
    // is present from its first call on, even when its count wrapped to 0.
    std::array<uint32_t, MagicMethodKind::COUNT> magic_method_counts{};
    uint32_t magic_methods_present = 0;  // bit i: kind i has been recorded

    void record_magic_method(MagicMethodKind kind) noexcept {
        magic_method_counts[kind.kind] += 1;
        magic_methods_present |= 1u << kind.kind;
    }

    std::optional<uint32_t> magic_method_count(MagicMethodKind kind) const noexcept {
        if (!(magic_methods_present & (1u << kind.kind))) return std::nullopt;
        return magic_method_counts[kind.kind];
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
    bool is_empty() const noexcept { return magic_methods_present == 0; }
};

}  // namespace callvane
