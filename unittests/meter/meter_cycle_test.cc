// The station's meter driver against the simulated meter, end to end over a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/meter/hp34401a_sim.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/instruments/meter.h"
#include "unittests/instruments/pty_peer.h"

namespace provar {
namespace {

using bench::Hp34401aOptions;
using bench::Hp34401aSimulator;
using bench::MeterFault;
using testing::ScopedEnv;

// The station waits fixed pauses before it reads an answer, so the cycle runs in scaled time:
// 20 s of clock time is 400 ms.
constexpr double kScale = 0.02;

// Result of one triggered read: the driver's return code, whether it reported completion, and the
// samples.
struct Reading {
  int rc = 0;
  bool done = false;
  std::vector<double> values;
};

Reading Take(Meter* meter) {
  Reading r;
  // Prefilling with -1.0 shows any value the driver never wrote, which the slow-meter test relies
  // on.
  r.values.assign(kMeterMaxSamples, -1.0);
  meter->StartRead();
  // The loop polls for at most 5 s of real time, so a driver that never finishes leaves done
  // false.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!r.done && std::chrono::steady_clock::now() < limit) {
    r.rc = meter->PollRead(r.values.data(), &r.done);
  }
  // Only the first SampleCount values are kept.
  r.values.resize(meter->SampleCount());
  return r;
}

class MeterCycle : public ::testing::Test {
 protected:
  void StartMeter(MeterFault fault, double volts) {
    // The clock's mode is set while no meter thread reads it.
    clock::UseScaled(kScale);
    Hp34401aOptions options;
    options.fault = fault;
    sim_ = std::make_unique<Hp34401aSimulator>(options);
    ASSERT_TRUE(sim_->Start());
    sim_->SetVoltage(volts);
    // The driver finds its port through PROVAR_COM1, which points at the simulator's
    // pseudo-terminal while env_ lives.
    env_ = std::make_unique<ScopedEnv>("PROVAR_COM1", sim_->SlavePath().c_str());
  }
  void TearDown() override {
    // The simulator is destroyed first, so no meter thread is running when the clock goes back to
    // normal rate.
    sim_.reset();
    clock::UseScaled(1.0);
  }

  std::unique_ptr<Hp34401aSimulator> sim_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(MeterCycle, CalibrationPointReadsTheSourceInRemoteAndReturnsToLocal) {
  StartMeter(MeterFault::kNone, 7.51);
  Meter meter;
  ASSERT_EQ(meter.Connect(), 0);
  EXPECT_STREQ(meter.IdentificationText(), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  EXPECT_STREQ(meter.CalibrationText(), "US36012345\r\n");
  EXPECT_TRUE(sim_->Remote());

  int config = 0;
  uint16_t code = 0;
  double cal_volts = 0;
  GetCALPoint(0, &config, &code, &cal_volts);
  // These pauses are scaled clock time, 200 ms of which is 4 ms of real time.
  clock::SleepMs(200);
  meter.ConfigureRange(config);
  clock::SleepMs(200);
  meter.SetNumSamples(4);
  clock::SleepMs(100);
  for (int trigger = 0; trigger < 2; ++trigger) {
    Reading r = Take(&meter);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.done);
    ASSERT_EQ(r.values.size(), 4u);
    for (double v : r.values) EXPECT_NEAR(v, 7.51, 2e-4);
  }
  // Calibration point 0's configuration selected the 10 V range.
  EXPECT_DOUBLE_EQ(sim_->RangeVolts(), 10.0);
  // SetNumSamples(4) set the meter's trigger count to 4.
  EXPECT_EQ(sim_->TriggerCount(), 4);

  // A full trigger of 64 readings arrives well inside the time-out.
  sim_->SetVoltage(-0.0727);
  // Configuration 2 is the 0.1 V range, where the readings must hold to 2 µV.
  meter.ConfigureRange(2);
  meter.SetNumSamples(64);
  int64_t before = clock::MonotonicMs();
  Reading full = Take(&meter);
  EXPECT_LT(clock::MonotonicMs() - before, 15'000);
  EXPECT_EQ(full.rc, 0);
  ASSERT_EQ(full.values.size(), 64u);
  for (double v : full.values) EXPECT_NEAR(v, -0.0727, 2e-6);

  meter.Release();
  EXPECT_FALSE(meter.Connected());
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The meter may return to local only some time after Release, so the test waits up to 2 s of
  // real time.
  while (sim_->Remote() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(sim_->Remote());
}

TEST_F(MeterCycle, SlowMeterIsReportedAsATimeOut) {
  StartMeter(MeterFault::kSlow, 8.0);
  Meter meter;
  ASSERT_EQ(meter.Connect(), 0);
  meter.ConfigureRange(0);
  meter.SetNumSamples(4);
  Reading r = Take(&meter);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.rc, kMeterReadTimedOut);
  EXPECT_TRUE(meter.ReadTimedOut());
  for (double v : r.values) EXPECT_EQ(v, -1.0) << "no stale or made-up values";
  meter.Release();
}

TEST_F(MeterCycle, NoisyMeterShowsSpreadAboveTheCalibrationLimit) {
  StartMeter(MeterFault::kNoisy, 0.8);
  Meter meter;
  ASSERT_EQ(meter.Connect(), 0);
  meter.ConfigureRange(1);
  meter.SetNumSamples(4);
  std::vector<double> all;
  for (int trigger = 0; trigger < 2; ++trigger) {
    Reading r = Take(&meter);
    ASSERT_EQ(r.rc, 0);
    all.insert(all.end(), r.values.begin(), r.values.end());
  }
  auto [low, high] = std::minmax_element(all.begin(), all.end());
  // 0.0005 is the spread limit that the simulator test gives the 1 V range.
  EXPECT_GT(*high - *low, 0.0005);
  meter.Release();
}

TEST_F(MeterCycle, SilentMeterIsNotFound) {
  StartMeter(MeterFault::kSilent, 0.0);
  Meter meter;
  EXPECT_EQ(meter.Connect(), kMeterNotFound);
  // The clock time slept comes to three waits of 2600 ms each before Connect gives up.
  EXPECT_EQ(clock::TotalSleptMs(), 3 * 2600);
  EXPECT_FALSE(meter.Connected());
}

TEST_F(MeterCycle, AbsentMeterLeavesThePortUnopened) {
  Hp34401aSimulator never_started;
  // A simulator that was never started has no path, so nothing stands behind the port used below.
  EXPECT_EQ(never_started.SlavePath(), "");
  ScopedEnv env("PROVAR_COM1", "/nonexistent/hp34401a");
  clock::UseScaled(kScale);
  console::ConsoleCapture capture;
  Meter meter;
  EXPECT_EQ(meter.Connect(), kMeterPortNotOpened);
  // The open failure is reported on the console, which the capture collects.
  EXPECT_EQ(capture.Text(), "ERROR: Could not open COM1 (char *), 2\r\n");
}

}  // namespace
}  // namespace provar
