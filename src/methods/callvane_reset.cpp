#include "methods/callvane_reset.h"

#include "common/thread_cells.h"
#include "fiber_tracking.h"
#include "interning/func_name_pool.h"
#include "interning/string_pool.h"
#include "methods/callvane_set_attribute.h"
#include "structs/opcache_stats.h"
#include "structs/profiler.h"
#include "structs/symbol.h"
#include "zend/engine.h"
#include "zend/memory_tracking.h"
#include "zend/trace_callbacks.h"

namespace callvane::methods {

void reset_thread() {
    ThreadCells& cells = thread_cells();
    // A fatal error inside a PHP function that the profiler called jumps out
    // with the guard still taken; nothing else would ever clear it.
    cells.in_profiler_hook = false;

    ThreadProfiler& profiler = thread_profiler();
    profiler.reset();                          // worker, histogram, spans, containers, trace, flags, events, gates
    cells.active_feature_flags = 0;
    zend::reset_string_cache();                // INTERNED_STRING_CACHE
    string_pool::clear();                      // STRING_POOL
    clear_attributes();                        // ATTRIBUTES
    opcache::clear_baseline();                 // OPCACHE_BASELINE
    profiler.func_id_cache().clear();          // FuncIdCache: its last_ entry and index
    func_name_pool().clear();                  // FUNC_NAME_POOL: ids restart at 1
    trace_callbacks::reset_caches();           // TRACE_KIND_CACHE, statement_map
    profiler.magic_method_cache().clear();     // MagicMethodCache
    if (memory_tracking::MEMORY_TRACKING_USERS.load() != 0) memory_tracking::remove_handlers();
    memory_tracking::MEMORY_TRACKING_USERS.store(0);
    memory_tracking::clear_attribution();      // ATTRIBUTION, ThreadMemory::attribution
    memory_tracking::reset_thread_state();     // ThreadMemory: sets and their pending figures, live
    fiber_tracking::reset();                   // ThreadCells: current_fiber_id 0, fiber_ids, guard_holders
    trace_callbacks::reset_arg_capture_names();  // ARG_CAPTURE_CONFIG names (limits stay)
    SymbolMeta::release_spare_stores();        // metadata stores kept for reuse (frames freed above)
}

}  // namespace callvane::methods
