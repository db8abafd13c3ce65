#include "zend/wall_time.h"

namespace callvane {

uint64_t read_thread_cpu_ns() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return wall_time::timespec_to_ns(ts);
}

}  // namespace callvane
