#include "platform/os/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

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

TEST(Clock, ScaledTimeStepsFinerThanOneRealMillisecond) {
  // At 0.0001 one real millisecond is ten scaled seconds: elapsed-time checks of a few seconds
  // need readings that do not jump by that much.
  UseScaled(0.0001);
  int64_t smallest_step = INT64_MAX;
  int64_t last = MonotonicMs();
  for (int steps = 0, reads = 0; steps < 50 && reads < 50'000'000; ++reads) {
    const int64_t now = MonotonicMs();
    if (now != last) {
      smallest_step = std::min(smallest_step, now - last);
      ++steps;
      last = now;
    }
  }
  EXPECT_LT(smallest_step, 1'000);
  UseScaled(1.0);
}

TEST(Clock, ScaledCalendarRunsFromTheSharedOrigin) {
  const int64_t real_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const int64_t origin = real_now - 10'000;
  setenv("PROVAR_TIME_SCALE", "0.01", 1);
  setenv("PROVAR_TIME_ORIGIN", std::to_string(origin).c_str(), 1);
  ConfigureFromEnvironment();
  // Ten real seconds since the origin are a thousand scaled seconds.
  EXPECT_NEAR(static_cast<double>(NowMs() - origin), 1'000'000.0, 20'000.0);
  unsetenv("PROVAR_TIME_SCALE");
  unsetenv("PROVAR_TIME_ORIGIN");
  ConfigureFromEnvironment();
  EXPECT_EQ(CurrentMode(), Mode::kReal);
}

TEST(Clock, GuardsKeepARealTimeFloorWhilePhysicsScales) {
  setenv("PROVAR_TIME_SCALE", "0.001", 1);
  setenv("PROVAR_GUARD_FLOOR_MS", "2000", 1);
  ConfigureFromEnvironment();
  struct Case {
    uint32_t guard_ms;
    uint32_t expected_clock_ms;
  };
  const Case cases[] = {
      {20'000, 2'000'000},  // 20 ms of real time would be below the floor: 2 s real
      {1'000, 1'000'000},   // never longer than the guard itself unscaled: 1 s real
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GuardMs(c.guard_ms), c.expected_clock_ms) << c.guard_ms;
  setenv("PROVAR_TIME_SCALE", "0.5", 1);
  ConfigureFromEnvironment();
  EXPECT_EQ(GuardMs(20'000), 20'000u);  // 10 s real is above the floor: unchanged
  setenv("PROVAR_GUARD_FLOOR_MS", "0", 1);
  setenv("PROVAR_TIME_SCALE", "0.001", 1);
  ConfigureFromEnvironment();
  EXPECT_EQ(GuardMs(20'000), 20'000u);  // floor switched off: scales like physics
  unsetenv("PROVAR_TIME_SCALE");
  unsetenv("PROVAR_GUARD_FLOOR_MS");
  ConfigureFromEnvironment();
  EXPECT_EQ(GuardMs(20'000), 20'000u);  // real time
  UseVirtual();
  EXPECT_EQ(GuardMs(20'000), 20'000u);
}

}  // namespace
}  // namespace provar::clock
