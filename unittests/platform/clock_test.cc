#include "platform/os/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/os/serial_port.h"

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

TEST(Clock, ClockDeadlinesBecomeRealWaits) {
  struct Case {
    double scale;  // 0: virtual
    int64_t ahead_ms;
    int64_t most_us;
  };
  const Case cases[] = {
      {1.0, 100'000, 100'000'000},  // real: the time left
      {0.01, 100'000, 1'000'000},   // scaled: the time left times the scale
      {0.01, -5, 0},                // passed: nothing to wait
      {0.0, 100'000, 0},            // virtual: waiting never moves virtual time
  };
  for (const Case& c : cases) {
    if (c.scale > 0) {
      UseScaled(c.scale);
    } else {
      UseVirtual();
    }
    const int64_t real_us = RealMicrosUntil(MonotonicMs() + c.ahead_ms);
    EXPECT_LE(real_us, c.most_us) << c.scale << " " << c.ahead_ms;
    // A busy machine only makes the time left shorter; a tenth is a generous margin.
    EXPECT_GE(real_us, c.most_us * 9 / 10) << c.scale << " " << c.ahead_ms;
  }
  UseScaled(1.0);
}

class PipeEnds {
 public:
  PipeEnds() { EXPECT_EQ(pipe(fds_), 0); }
  ~PipeEnds() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  void Put() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

TEST(Clock, DescriptorWaitEndsWhenReadableOrAtTheDeadline) {
  // Virtual time: a silent descriptor reaches a 20 s deadline in one-second steps.
  UseVirtual();
  PipeEnds silent;
  int64_t start = MonotonicMs();
  EXPECT_FALSE(serial::WaitReadable(silent.read_end(), start + 20'000));
  EXPECT_EQ(MonotonicMs() - start, 20'000);
  EXPECT_EQ(TotalSleptMs(), 0);
  // Data already there: at once, the clock stays.
  PipeEnds ready;
  ready.Put();
  start = MonotonicMs();
  EXPECT_TRUE(serial::WaitReadable(ready.read_end(), start + 20'000));
  EXPECT_EQ(MonotonicMs(), start);

  // Scaled time: data arriving midway ends the wait before the deadline.
  UseScaled(0.001);
  PipeEnds later;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.Put();
  });
  start = MonotonicMs();
  EXPECT_TRUE(serial::WaitReadable(later.read_end(), start + 600'000'000));  // 600 s real
  writer.join();
  EXPECT_FALSE(serial::WaitReadable(silent.read_end(), MonotonicMs() + 5'000));  // 5 ms real
  UseScaled(1.0);
}

}  // namespace
}  // namespace provar::clock
