/*
 * Gives each thread its own splitmix64 stream, seeded on the first call, so later calls need no
 * lock or system call.
 */
#include "common/hash.h"

#include <sys/random.h>
#include <time.h>

namespace callvane {

namespace {
thread_local uint64_t SEED_STATE = 0;
}

uint64_t random_seed() noexcept {
    if (SEED_STATE == 0) {
        uint64_t s = 0;
        if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            s = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
                reinterpret_cast<uintptr_t>(&s);
        }
        // Zero in SEED_STATE means unseeded, so the low bit is forced on to keep a zero draw from
        // being stored.
        SEED_STATE = s | 1;
    }
    // splitmix64 step
    uint64_t z = (SEED_STATE += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace callvane
