#include "platform/os/clock.h"

#include <gtest/gtest.h>

namespace provar::clock {
namespace {

TEST(Clock, VirtualSleepAdvancesAtOnce) {
  UseVirtual(1'000'000'000'000);
  int64_t start = MonotonicMs();
  uint32_t tick = TickCountMs();
  SleepMs(40'000);
  EXPECT_EQ(MonotonicMs() - start, 40'000);
  EXPECT_EQ(TickCountMs() - tick, 40'000u);
  EXPECT_EQ(NowSeconds(), 1'000'000'040);
  AdvanceVirtualMs(2'000);
  EXPECT_EQ(NowSeconds(), 1'000'000'042);
  EXPECT_EQ(TotalSleptMs(), 40'000);
}

TEST(Clock, ScaledTimeRunsFaster) {
  UseScaled(0.001);
  int64_t start = MonotonicMs();
  int64_t epoch = NowMs();
  SleepMs(2'000);  // 2 ms of real time
  EXPECT_GE(MonotonicMs() - start, 2'000);
  EXPECT_GE(NowMs() - epoch, 2'000);
  EXPECT_EQ(CurrentMode(), Mode::kScaled);
  UseScaled(1.0);
  EXPECT_EQ(CurrentMode(), Mode::kReal);
}

}  // namespace
}  // namespace provar::clock
