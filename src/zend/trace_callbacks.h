// Call detail: the traced function names, the per-thread classification of
// functions, and the begin and end hooks that call begin and call end run
// for every span frame whose call-detail switch is on. Recorders and the
// argument readers they use are declared in calldetail/trace_recorders.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/alloc.h"
#include "common/thread_cells.h"

namespace callvane {
struct Symbol;
namespace zend {
struct CallRef;
}

namespace trace_callbacks {

// TRACE_KIND_CACHE: per thread, the kind of every function id classified
// since the last reset (indexed by id; 0 = not classified yet).
struct KindCache {
    static constexpr uint16_t CLASSIFIED = 0x8000;
    static constexpr uint16_t TRACED = 0x100;
    static constexpr uint16_t CAPTURE = 0x200;
    static constexpr uint16_t HAS_END = 0x400;  // traced, with a rule at call end
    static constexpr uint16_t ROW_MASK = 0xff;  // row of a traced name
    Vector<uint16_t> kinds;
    size_t classified = 0;
};
extern constinit thread_local KindCache* TRACE_KIND_CACHE __attribute__((tls_model("initial-exec")));

inline uint16_t cached_kind(uint32_t func_id) noexcept {
    const KindCache* c = TRACE_KIND_CACHE;
    return c && func_id < c->kinds.size() ? c->kinds[func_id] : 0;
}
// The one probe call begin makes for a call of a function known to be
// neither traced nor captured: process_begin need not run.
inline bool begin_has_nothing(uint32_t func_id) noexcept {
    return (cached_kind(func_id) & (KindCache::CLASSIFIED | KindCache::TRACED | KindCache::CAPTURE)) ==
           KindCache::CLASSIFIED;
}
// Likewise at call end: a function known to have no end rule.
inline bool end_has_nothing(uint32_t func_id) noexcept {
    return (cached_kind(func_id) & (KindCache::CLASSIFIED | KindCache::HAS_END)) == KindCache::CLASSIFIED;
}

// Call begin, for one span's new frame.
void process_begin(Symbol& frame, const zend::CallRef& call, uint32_t func_id);
// Call end, for one span's popped frame; `return_value` is the call's zval* or null.
void process_end(Symbol& frame, const void* execute_data, void* return_value);
// Emptied by reset: TRACE_KIND_CACHE and the statement map.
void reset_caches();
// True when argument capture has at least one function name.
inline bool arg_capture_has_names() { return thread_cells().arg_capture_active; }
// Reset: empties the argument-capture name set (limits stay).
void reset_arg_capture_names();

// One row of the traced-name table.
struct TracedRowInfo {
    std::string_view name;
    uint64_t group_flag;  // 0: recorded whatever the flags
    bool has_recorder;
    bool has_end_rule;
};
// Number of traced names and their rows in table order.
size_t traced_count() noexcept;
TracedRowInfo traced_row(size_t i) noexcept;
// The row of a name (exact bytes), or none.
std::optional<size_t> find_traced(std::string_view name);
// Number of function ids classified on this thread since the last reset.
size_t classified_count() noexcept;

}  // namespace trace_callbacks
}  // namespace callvane
