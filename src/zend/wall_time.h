// Clock readings of call frames: the start of a frame on its span's clock
// (the precise monotonic clock or the kernel's coarse one) and the thread's
// CPU time. Plain C++; nothing of the engine.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace callvane {

namespace wall_time {

constexpr uint64_t SATURATED = ~0ULL;

// The precise clock is CLOCK_MONOTONIC. Where the kernel itself keeps that
// clock on the CPU's time-stamp counter (an invariant, synchronised TSC), call
// durations are measured on the counter directly, which costs a fraction of a
// clock_gettime call: TSC_NS_PER_TICK_Q32 holds the counter's period in
// nanoseconds (32.32 fixed point), measured against CLOCK_MONOTONIC by the
// host sampler thread and refined on every sampler cycle; 0 until then, or
// for good when the counter cannot stand for the monotonic clock.
extern std::atomic<uint64_t> TSC_NS_PER_TICK_Q32;

// One calibration step (host sampler thread only).
void calibrate_tsc() noexcept;

inline uint64_t read_tsc() noexcept {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

// Nanoseconds of `ticks` counter ticks at period `q32`.
inline uint64_t tsc_ticks_to_ns(uint64_t ticks, uint64_t q32) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(ticks) * q32;
    const unsigned __int128 ns = p >> 32;
    return ns > SATURATED ? SATURATED : static_cast<uint64_t>(ns);
}

// Nanoseconds of a clock reading: seconds x 1e9 + nanoseconds, all ones when
// that does not fit 64 bits.
inline uint64_t timespec_to_ns(const timespec& ts) noexcept {
    const auto sec = static_cast<uint64_t>(ts.tv_sec);
    const auto nsec = static_cast<uint64_t>(ts.tv_nsec);
    uint64_t product, sum;
    if (__builtin_mul_overflow(sec, 1000000000ULL, &product)) return SATURATED;
    if (__builtin_add_overflow(product, nsec, &sum)) return SATURATED;
    return sum;
}

// Coarse ticks (2^32 per second): whole seconds in the upper 32 bits, the
// fraction of a second in the lower 32; all ones past 2^32 seconds.
inline uint64_t timespec_to_coarse_ticks(const timespec& ts) noexcept {
    const auto sec = static_cast<uint64_t>(ts.tv_sec);
    if (sec > 0xffffffffULL) return SATURATED;
    const auto nsec = static_cast<uint64_t>(ts.tv_nsec);
    return (sec << 32) | ((nsec * 9223372037ULL) >> 31);
}

// Nanoseconds of a span of coarse ticks: ticks x 1e9 / 2^32, fractions dropped.
inline uint64_t coarse_ticks_to_ns(uint64_t ticks) noexcept {
    const unsigned __int128 p = static_cast<unsigned __int128>(ticks) * 125000000u;
    return static_cast<uint64_t>(p >> 29);
}

inline uint64_t precise_now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // a failed call reads as 0
    return timespec_to_ns(ts);
}

inline uint64_t coarse_now_ticks() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return timespec_to_coarse_ticks(ts);
}

}  // namespace wall_time

// Precise: CLOCK_MONOTONIC nanoseconds; Tsc: the same clock read through the
// time-stamp counter (ticks); Coarse: CLOCK_MONOTONIC_COARSE ticks.
enum class WallClock : uint8_t { Precise, Coarse, Tsc };

// A frame's start reading together with the clock it was taken on. A
// duration is always measured on the reading's own clock.
struct WallInstant {
    WallClock clock = WallClock::Precise;
    uint64_t value = 0;  // nanoseconds (Precise) or 2^-32 s ticks (Coarse)

    static WallInstant Precise(uint64_t ns) noexcept { return {WallClock::Precise, ns}; }
    static WallInstant Coarse(uint64_t ticks) noexcept { return {WallClock::Coarse, ticks}; }

    static WallInstant now(bool precise) noexcept {
        if (!precise) return Coarse(wall_time::coarse_now_ticks());
        if (wall_time::TSC_NS_PER_TICK_Q32.load(std::memory_order_relaxed) != 0) {
            return {WallClock::Tsc, wall_time::read_tsc()};
        }
        return Precise(wall_time::precise_now_ns());
    }
    // A fresh reading of the same clock as this one.
    WallInstant now_on_same_clock() const noexcept {
        switch (clock) {
            case WallClock::Tsc: return {WallClock::Tsc, wall_time::read_tsc()};
            case WallClock::Coarse: return Coarse(wall_time::coarse_now_ticks());
            case WallClock::Precise: break;
        }
        return Precise(wall_time::precise_now_ns());
    }

    // Nanoseconds from this reading to `later` (taken on the same clock), 0
    // when `later` is earlier.
    uint64_t ns_until(const WallInstant& later) const noexcept {
        if (later.value <= value) return 0;
        const uint64_t d = later.value - value;
        switch (clock) {
            case WallClock::Coarse: return wall_time::coarse_ticks_to_ns(d);
            case WallClock::Tsc:
                return wall_time::tsc_ticks_to_ns(d, wall_time::TSC_NS_PER_TICK_Q32.load(std::memory_order_relaxed));
            case WallClock::Precise: break;
        }
        return d;
    }

    uint64_t elapsed_ns() const noexcept { return ns_until(now_on_same_clock()); }
};

// The calling thread's CPU time in nanoseconds; 0 when the clock fails.
// Inline: call begin and end read it on every call of a CPU_TIME span.
inline uint64_t read_thread_cpu_ns() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return wall_time::timespec_to_ns(ts);
}

}  // namespace callvane
