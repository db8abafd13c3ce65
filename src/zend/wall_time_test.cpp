/*
 * Checks the clock conversions on hand-computed values at the limits of their range, then the live
 * clocks with loose bounds, because real readings vary with the machine. The period set by
 * calibrate_tsc is process-wide, so whether WallInstant::now(true) picks the counter or the
 * monotonic clock depends on the calibration steps that have already run.
 */
#include "zend/wall_time.h"

#include <gtest/gtest.h>

using namespace callvane;

TEST(WallTime, PreciseReadingSaturatesWhenTheNanosecondsDoNotFit) {
    EXPECT_EQ(wall_time::timespec_to_ns(timespec{2, 5}), 2000000005u);
    // The largest reading that fits: the result is 2^64 - 1 exactly, the same value as SATURATED
    // but reached without overflow.
    EXPECT_EQ(wall_time::timespec_to_ns(timespec{18446744073, 709551615}), 18446744073709551615u);
    EXPECT_EQ(wall_time::timespec_to_ns(timespec{18446744073, 709551616}), wall_time::SATURATED);  // sum carries
    EXPECT_EQ(wall_time::timespec_to_ns(timespec{18446744074, 0}), wall_time::SATURATED);          // product overflows
}

TEST(WallTime, CoarseTicksHoldSecondsHighAndTheFractionLow) {
    EXPECT_EQ(wall_time::timespec_to_coarse_ticks(timespec{3, 0}), 3ULL << 32);
    EXPECT_EQ(wall_time::timespec_to_coarse_ticks(timespec{0, 500000000}), 1ULL << 31);
    // The fraction's multiplier is rounded up, so the last nanosecond of a second must be shown
    // not to carry into the seconds half.
    EXPECT_LT(wall_time::timespec_to_coarse_ticks(timespec{0, 999999999}), 1ULL << 32);
    EXPECT_EQ(wall_time::timespec_to_coarse_ticks(timespec{0x100000000LL, 0}), wall_time::SATURATED);
}

TEST(WallTime, DurationsAreTakenOnTheReadingsOwnClock) {
    const uint64_t base = 77ULL << 32;
    EXPECT_EQ(WallInstant::Coarse(base).ns_until(WallInstant::Coarse(base + (1ULL << 32))), 1000000000u);
    // One tick is about 0.23 ns and fractions are dropped, so it counts as 0.
    EXPECT_EQ(WallInstant::Coarse(base).ns_until(WallInstant::Coarse(base + 1)), 0u);
    EXPECT_EQ(WallInstant::Coarse(base).ns_until(WallInstant::Coarse(base - 5)), 0u);
    EXPECT_EQ(WallInstant::Coarse(0).ns_until(WallInstant::Coarse(~0ULL)), wall_time::coarse_ticks_to_ns(~0ULL));
    EXPECT_EQ(WallInstant::Precise(100).ns_until(WallInstant::Precise(350)), 250u);
    EXPECT_EQ(WallInstant::Precise(350).ns_until(WallInstant::Precise(100)), 0u);

    const WallInstant p = WallInstant::now(true), c = WallInstant::now(false);
    // Either clock is right here, depending on whether a period has been stored.
    EXPECT_TRUE(p.clock == WallClock::Precise || p.clock == WallClock::Tsc);
    EXPECT_EQ(c.clock, WallClock::Coarse);
    EXPECT_LT(c.elapsed_ns(), 60ULL * 1000000000ULL);
}

TEST(WallTime, CounterDurationsAgreeWithTheMonotonicClock) {
    // The first step only records the reference pair; the second, after the gap, derives the
    // period from it.
    wall_time::calibrate_tsc();
    timespec gap{0, 2000000};  // a step needs at least 1 ms since the first
    nanosleep(&gap, nullptr);
    wall_time::calibrate_tsc();
    if (wall_time::TSC_NS_PER_TICK_Q32.load() == 0) GTEST_SKIP() << "the kernel's clock is not on the TSC here";
    const WallInstant start = WallInstant::now(true);
    ASSERT_EQ(start.clock, WallClock::Tsc);
    const uint64_t mono0 = wall_time::precise_now_ns();
    timespec ts{0, 20000000};
    nanosleep(&ts, nullptr);
    const uint64_t measured = start.elapsed_ns();
    const uint64_t reference = wall_time::precise_now_ns() - mono0;
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(reference), reference * 0.01);
    // 3 << 31 is 1.5 in 32.32 fixed point, so 1000 ticks make 1500 ns.
    EXPECT_EQ(wall_time::tsc_ticks_to_ns(1000, 3ULL << 31), 1500u);
}

TEST(WallTime, ThreadCpuTimeAdvancesWithWork) {
    const uint64_t before = read_thread_cpu_ns();
    volatile uint64_t sink = 0;
    for (int i = 0; i < 2000000; ++i) sink = sink + static_cast<uint64_t>(i);
    EXPECT_GT(read_thread_cpu_ns(), before);
}
