#include "zend/wall_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace callvane {

namespace wall_time {

std::atomic<uint64_t> TSC_NS_PER_TICK_Q32{0};

namespace {

enum : int { TSC_UNKNOWN = 0, TSC_USABLE = 1, TSC_UNUSABLE = 2 };
std::atomic<int> TSC_STATE{TSC_UNKNOWN};
// First reference pair (written by the sampler thread only).
uint64_t BASE_TICKS = 0;
uint64_t BASE_NS = 0;

// The kernel keeps CLOCK_MONOTONIC on the TSC only when it found the counter
// invariant and synchronised across CPUs.
bool kernel_clock_is_tsc() noexcept {
#if defined(__x86_64__)
    int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    return std::strcmp(buf, "tsc\n") == 0 || std::strcmp(buf, "tsc") == 0;
#else
    return false;
#endif
}

// A (ticks, ns) pair read as close together as possible.
void read_pair(uint64_t& ticks, uint64_t& ns) noexcept {
    uint64_t t1 = read_tsc();
    ns = precise_now_ns();
    uint64_t t2 = read_tsc();
    ticks = t1 + (t2 - t1) / 2;
}

}  // namespace

void calibrate_tsc() noexcept {
    int state = TSC_STATE.load(std::memory_order_relaxed);
    if (state == TSC_UNUSABLE) return;
    if (state == TSC_UNKNOWN) {
        if (!kernel_clock_is_tsc()) {
            TSC_STATE.store(TSC_UNUSABLE, std::memory_order_relaxed);
            return;
        }
        // The reference pair only: the first period comes from the next step
        // (the sampler's next cycle), and later steps refine it over an ever
        // longer reference. Nothing waits here, so that the step never holds
        // up the sampler's stop.
        read_pair(BASE_TICKS, BASE_NS);
        TSC_STATE.store(TSC_USABLE, std::memory_order_relaxed);
        return;
    }
    uint64_t ticks, ns;
    read_pair(ticks, ns);
    if (ticks <= BASE_TICKS || ns <= BASE_NS) return;
    const uint64_t dns = ns - BASE_NS, dticks = ticks - BASE_TICKS;
    if (dns < 1000000) return;
    const unsigned __int128 q = (static_cast<unsigned __int128>(dns) << 32) / dticks;
    if (q == 0 || q > (static_cast<unsigned __int128>(1000) << 32)) return;  // below 1 MHz: not a TSC
    TSC_NS_PER_TICK_Q32.store(static_cast<uint64_t>(q), std::memory_order_relaxed);
}

}  // namespace wall_time
}  // namespace callvane
