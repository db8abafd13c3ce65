#include "zend/memory_tracking.h"

namespace callvane::memory_tracking {

std::atomic<uint64_t> MEMORY_TRACKING_USERS{0};

void install_handlers() {}
void remove_handlers() {}
void refresh_attribution(ThreadProfiler&) {}
void clear_attribution() {}
void drain_pending_allocations(ThreadProfiler&) {}
void reset_thread_state() {}

}  // namespace callvane::memory_tracking
