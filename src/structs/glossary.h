// One distinct part of a function name (a class, namespace or method name),
// stored once per payload in the glossary shared by all call trees.
#pragma once

#include <string_view>

#include "common/alloc.h"

namespace callvane {

struct GlossaryEntry {
    String text;

    GlossaryEntry() = default;
    explicit GlossaryEntry(std::string_view t) : text(t.data(), t.size()) {}
    explicit GlossaryEntry(const char* t) : text(t) {}
    explicit GlossaryEntry(String&& t) noexcept : text(std::move(t)) {}
    bool operator==(const GlossaryEntry&) const = default;
};

}  // namespace callvane
