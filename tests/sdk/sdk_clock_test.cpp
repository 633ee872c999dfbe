// qel_sim::Clock on the host: nanoseconds that never go back.
#include <gtest/gtest.h>
#include <qel_sim/kernel.h>

#include <chrono>
#include <thread>

namespace {

TEST(SdkClock, NeverGoesBack)
{
    uint64_t last = qel_sim::Clock();
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = qel_sim::Clock();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(SdkClock, CountsNanoseconds)
{
    // A sleep lasts at least what was asked on the steady clock, so two milliseconds are at least
    // 2,000,000 ticks; a clock in microseconds would show 2,000.
    uint64_t before = qel_sim::Clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(qel_sim::Clock() - before, 2000000u);
}

}  // namespace
