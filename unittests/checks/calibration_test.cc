// Calibration tests of the station: the constant table and rule, "Calibrate" and "Test AIn
// Accuracy" against the virtual K4 and the simulated HP34401A hosted as on the bench (probing the
// jig's AIN8 node), "Check Calibration", "Reset", the calibration upload and the rolling log.
//
// Tests without the meter run in virtual time. Tests with the meter run in scaled time: the
// station waits fixed pauses before it reads the meter's answers, which must really cross the
// pseudo-terminal meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/k4/analog.h"
#include "bench/k4/host/meter_host.h"
#include "bench/k4/jig.h"
#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/text.h"
#include "src/checks/calibration_state.h"
#include "src/checks/test_functions.h"
#include "src/device/flash.h"
#include "unittests/checks/station_test_support.h"
#include "unittests/checks/wire_tap.h"
#include "unittests/instruments/pty_peer.h"
#include "unittests/support/virtual_k4.h"

namespace provar {
namespace {

using k4::testing::VirtualK4;
using testing::CaseName;
using testing::PrintTo;
using testing::ReadOf;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::WireTap;
using testing::WriteOf;

constexpr const char* kPreset = "All functions must fill Msg and EL";
// A pause of the station before it reads the meter's answer is 20 ms of real time at least, room
// for the meter's thread on a loaded machine; a calibration run takes about a second.
constexpr double kMeterTimeScale = 0.04;
constexpr int64_t kVirtualStartMs = 1'780'000'000'000;  // Thu May 28 20:26:40 2026 UTC

bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// ---- The constant table and rule -------------------------------------------------------

TEST(ConstantRule, JudgesDeviationAgainstToleranceWithTheDacOffsetsBySize) {
  struct Case {
    int index;
    double value;
    bool fails;
  };
  const Case cases[] = {
      {33, -150.0, false},  // 150 / 100 = 1.5
      {33, -250.0, true},
      {35, 200.0, false},  // equal to the tolerance
      {35, 200.001, true},
      {33, 0.0, false},      // a DAC offset is judged by size alone
      {32, 13860.0, false},  // +5 % exactly
      {32, 12540.0, false},  // -5 % exactly
      {32, 13861.0, true},
      {3, -10.586956522, false},
      {0, 0.00031580578 * 0.94, true},
      {16, 0.00031580578 * 1.45, false},  // the HR tolerance is 0.5
      {16, 0.00031580578 * 1.55, true},
      {40, 1.5e-8 * 4.0, false},  // "I Bias" within 300 %
      {40, 1.5e-8 * 4.5, true},
      {36, -92.6, false},
      {0, std::nan(""), true},  // no number never passes
      {38, INFINITY, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantFails(c.index, c.value), c.fails)
        << kCalibrationConstants[c.index].name << " = " << c.value;
  }
}

TEST(ConstantRule, HrConstantsAreJudgedOnlyOnThePro) {
  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    const bool hr = j >= 16 && j <= 31;
    EXPECT_TRUE(ConstantIsJudged(j, true)) << j;
    EXPECT_EQ(ConstantIsJudged(j, false), !hr) << j;
    EXPECT_EQ(std::strncmp(kCalibrationConstants[j].name, "HR ", 3) == 0, hr) << j;
    EXPECT_DOUBLE_EQ(kCalibrationConstants[j].tolerance, hr                     ? 0.5
                                                         : (j == 33 || j == 35) ? 2.0
                                                         : (j == 36 || j == 37) ? 0.01
                                                         : (j == 40)            ? 3.0
                                                                                : 0.05)
        << j;
  }
  EXPECT_FALSE(ConstantIsJudged(41, true));
  EXPECT_STREQ(kCalibrationConstants[0].name, "HS 10.0V PSlope");
  EXPECT_STREQ(kCalibrationConstants[31].name, "HR 0.01V Offset");
  EXPECT_STREQ(kCalibrationConstants[40].name, "I Bias");
}

TEST(OutOfToleranceFault, NamesOnlyConstantsAUnitCanGetWrong) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {{"0", true},   {"3", true},   {"19", true},  {"33", true},
                        {"40", true},  {"18", false}, {"30", false}, {"36", false},
                        {"41", false}, {"-1", false}, {"x", false}};
  for (const Case& c : cases) {
    k4::DeviceOptions options;
    options.faults = {std::string("cal-out-of-tolerance=") + c.value};
    char error[256] = {};
    EXPECT_EQ(k4::K4Device::Create(options, error, sizeof error) != nullptr, c.accepted)
        << c.value << ": " << error;
  }
}

TEST(ConstantRule, ImageWordsAreBigEndianSingles) {
  uint8_t word[4] = {};
  PutImageWord(1.0f, word);
  EXPECT_EQ(word[0], 0x3F);
  EXPECT_EQ(word[1], 0x80);
  EXPECT_EQ(word[2], 0x00);
  EXPECT_EQ(word[3], 0x00);
  PutImageWord(-92.6f, word);
  EXPECT_EQ(GetImageWord(word), -92.6f);
}

// ---- The bench of one test -------------------------------------------------------------

struct BenchOptions {
  k4::Model model = k4::Model::kK4Pro;
  std::vector<std::string> faults;
  uint32_t mode = kCalStationMode;
  bool meter = false;  // the hosted meter, in scaled time
  std::vector<std::string> meter_faults;
  std::string meter_identification;  // empty: the instrument's own
  std::string meter_calibration_string;
  uint64_t seed = 1;
};

// Set first and undone last: the meter's thread reads the clock's mode while it runs.
struct ClockMode {
  explicit ClockMode(bool scaled) {
    if (scaled) {
      clock::UseScaled(kMeterTimeScale);
    } else {
      clock::UseVirtual(kVirtualStartMs);
    }
  }
  ~ClockMode() { clock::UseScaled(1.0); }
};

VirtualK4::Options DeviceOptions(const BenchOptions& o) {
  VirtualK4::Options options;
  options.profile = o.model;
  options.faults = o.faults;
  options.seed = o.seed;
  options.virtual_time = false;  // ClockMode chose it
  return options;
}

k4::MeterHostOptions MeterOptions(const BenchOptions& o) {
  k4::MeterHostOptions options;
  for (const std::string& name : o.meter_faults) EXPECT_TRUE(k4::ApplyMeterFault(name, &options));
  options.identification = o.meter_identification;
  options.calibration_string = o.meter_calibration_string;
  return options;
}

// A device opened over USB, the jig fields as "Read Test Jig Info" takes them, the meter on
// the jig's AIN8 node and COM1 pointing at it, and a fresh program-wide calibration record.
class Bench {
 public:
  explicit Bench(BenchOptions o = {})
      : clock_(o.meter), k4_(DeviceOptions(o)), meter_(k4_.device(), MeterOptions(o)) {
    ResetRunCalibration();
    if (o.meter) {
      char error[256] = {};
      EXPECT_TRUE(meter_.Start(error, sizeof error)) << error;
      com1_ = std::make_unique<ScopedEnv>("PROVAR_COM1", meter_.path().c_str());
    }
    ctx.station_mode = o.mode;
    ctx.is_pro = k4_.device().profile().pro();
    EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx.main_handle), 0);
    const k4::JigRecord& r = k4_.device().State<k4::Jig>().record;
    ctx.jig_code = r.code;
    ctx.jig_type = r.type;
    ctx.ref_resistance_10ua = r.ref_10ua_ohms;
    ctx.ref_resistance_200ua = r.ref_200ua_ohms;
    ctx.bias_shunt_resistance = r.bias_shunt_ohms;
    Preset();
  }
  ~Bench() { BRX_Close(ctx.main_handle); }

  // As the runner leaves the context before a test (EL from an earlier one).
  void Preset() {
    ctx.EL = kStatusFatal;
    SetMsg(&ctx, "%s", kPreset);
  }
  std::string msg() const { return ctx.Msg; }
  k4::K4Device& device() { return k4_.device(); }
  k4::AnalogFrontEnd& analog() { return device().State<k4::AnalogFrontEnd>(); }
  bench::Hp34401aSimulator* meter() { return meter_.simulator(); }
  const std::string& console() const { return console_.Text(); }

  std::vector<uint8_t> Flash(uint32_t address, uint32_t length) {
    std::lock_guard<std::mutex> lock(device().mutex());
    std::vector<uint8_t> bytes(length);
    device().flash().Read(address, bytes.data(), length);
    return bytes;
  }
  void PutFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(device().mutex());
    device().flash().Replace(address, bytes.data(), bytes.size());
  }
  bool FlashBlank(uint32_t address, uint32_t length) {
    std::lock_guard<std::mutex> lock(device().mutex());
    return device().flash().IsBlank(address, length);
  }

  // The meter's last word from the station was "back to local" (it crosses the terminal
  // asynchronously, so wait a little real time for it).
  bool MeterReleased() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (meter()->Remote() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> received = meter()->ReceivedMessages();
    return !meter()->Remote() && !received.empty() && received.back() == "SYST:LOC";
  }

  TestContext ctx;

 private:
  console::ConsoleCapture console_;
  ClockMode clock_;
  VirtualK4 k4_;
  k4::MeterHost meter_;
  std::unique_ptr<ScopedEnv> com1_;
};

BenchOptions WithMeter(k4::Model model = k4::Model::kK4Pro, std::vector<std::string> faults = {},
                       std::vector<std::string> meter_faults = {}) {
  BenchOptions o;
  o.model = model;
  o.faults = std::move(faults);
  o.meter = true;
  o.meter_faults = std::move(meter_faults);
  return o;
}

std::vector<uint8_t> ImageOf(const float* constants, bool pro) {
  std::vector<uint8_t> image(kCalibrationImageSize, 0);
  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    if (ConstantIsJudged(j, pro)) PutImageWord(constants[j], image.data() + 4 * j);
  }
  return image;
}

// ---- Calibrate -----------------------------------------------------------------------

// How closely a calibration must find each true value: far inside the table's tolerances, and
// far inside the unit's own spread around nominal, so a constant that was not measured fails.
bool CloseToTruth(int j, double written, double truth) {
  const int kind = j % 4;
  if (j < 32) {
    if (kind == 2) return std::fabs(written - truth) < 0.5;  // counts
    return std::fabs(written - truth) < 2e-4 * std::fabs(truth);
  }
  if (j == 33 || j == 35) return std::fabs(written - truth) < 1.0;  // DAC codes
  if (j == 40) return std::fabs(written - truth) < 2e-3 * std::fabs(truth);
  return std::fabs(written - truth) < 2e-4 * std::fabs(truth);
}

struct UnitCase {
  const char* what;
  k4::Model model;
  uint64_t seed;
};

class CalibrateUnit : public ::testing::TestWithParam<UnitCase> {};

TEST_P(CalibrateUnit, WritesTheUnitsTrueConstantsAndReleasesTheMeter) {
  BenchOptions o = WithMeter(GetParam().model);
  o.seed = GetParam().seed;
  Bench bench(o);
  const bool pro = bench.ctx.is_pro;
  EXPECT_EQ(CalibrateTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed) << bench.msg();
  EXPECT_EQ(bench.msg(), "Cal Constants Written");
  const CalibrationRecord& run = RunCalibration();
  EXPECT_STREQ(run.cal_result, "Cal Constants Written");
  EXPECT_STREQ(run.meter_name, "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  EXPECT_STREQ(run.meter_serial, "US36012345\r\n");
  EXPECT_TRUE(bench.MeterReleased());
  EXPECT_TRUE(Matches(bench.console(),
                      "Cal Step: 1 2 3 4 5 6 7\r\nbias:\r\n Binary:\\S+\r\n Cal S:\\S+, C:\\S+\r\n"
                      " Volts:\\S+\r\n Shunt:1\\.002300e\\+05\r\n Bias:\\S+\r\n"))
      << bench.console();

  std::vector<uint8_t> flash = bench.Flash(kCalibrationImageAddress, kCalibrationImageSize);
  EXPECT_EQ(flash, ImageOf(run.constants, pro)) << "the constant set is what went to flash";
  uint8_t truth_image[kCalibrationImageSize];
  const k4::AnalogTruth truth = bench.analog().truth;
  k4::EncodeTrueCalibration(truth, pro, truth_image);
  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    const double written = GetImageWord(flash.data() + 4 * j);
    const double expected = GetImageWord(truth_image + 4 * j);
    if (!pro && j >= 16 && j <= 31) {
      EXPECT_EQ(written, 0.0) << j;
      continue;
    }
    EXPECT_TRUE(CloseToTruth(j, written, expected))
        << kCalibrationConstants[j].name << ": written " << written << ", true " << expected;
    EXPECT_FALSE(ConstantFails(j, written)) << j;
  }
  for (size_t i = 4 * kCalibrationConstantCount; i < flash.size(); ++i) EXPECT_EQ(flash[i], 0);
  // The unit really needed calibrating: its slope is off nominal by more than the calibration's
  // own error.
  EXPECT_GT(std::fabs(truth.converter[k4::kPathHs][0].p_slope / 0.00031580578 - 1.0), 4e-4);
}

INSTANTIATE_TEST_SUITE_P(Units, CalibrateUnit,
                         ::testing::Values(UnitCase{"Pro", k4::Model::kK4Pro, 1},
                                           UnitCase{"K4", k4::Model::kK4, 7}),
                         CaseName());

TEST(Calibrate, AccuracyFailsBeforeCalibrationAndPassesAfterIt) {
  Bench bench(WithMeter());
  EXPECT_EQ(TestAinAccuracyTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_TRUE(Matches(bench.msg(), "Acc Err: H[SR] [0-3] \\d+\\.\\d{3}, 0\\.0[12]0*\\d*"))
      << bench.msg();
  EXPECT_STREQ(RunCalibration().acc_result, "") << "a failing run leaves the text alone";

  bench.Preset();
  EXPECT_EQ(CalibrateTest(&bench.ctx), 0);
  ASSERT_EQ(bench.ctx.EL, kStatusPassed) << bench.msg();
  bench.Preset();
  EXPECT_EQ(ResetTest(&bench.ctx), 0);
  bench.Preset();
  EXPECT_EQ(TestAinAccuracyTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed) << bench.msg();
  EXPECT_TRUE(Matches(bench.msg(), "0( 0\\.00\\d,)(0\\.00\\d,){4}0\\.00\\d")) << bench.msg();
  EXPECT_EQ(std::string(RunCalibration().acc_result), bench.msg());
  EXPECT_TRUE(bench.MeterReleased());
}

TEST(Calibrate, LongMeterTextsAreCutToTheirFields) {
  BenchOptions o = WithMeter();
  o.meter_identification = "HEWLETT-PACKARD,34401A,0,11-5-2," + std::string(80, 'X');
  o.meter_calibration_string = std::string(70, 'S');
  Bench bench(o);
  EXPECT_EQ(CalibrateTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed) << bench.msg();
  const CalibrationRecord& run = RunCalibration();
  EXPECT_EQ(std::string(run.meter_name), o.meter_identification.substr(0, 63));
  EXPECT_EQ(std::string(run.meter_serial), std::string(63, 'S'));

  ScriptedServer server({ScriptedReply{{"200 OK\r\n"}}});
  bench.ctx.server_link = &server.link;
  EXPECT_EQ(ReportCalibrationTest(&bench.ctx), 0);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(";Meter Name: " + o.meter_identification.substr(0, 63) +
                             ";Meter Serial: " + std::string(63, 'S') + "}\r\n"),
            std::string::npos)
      << requests[0];
}

// Failures of the gain steps: the meter goes back to local control and nothing is written.
struct MeterFailureCase {
  const char* what;
  std::vector<std::string> meter_faults;
  double forced_volts;  // NaN: the jig's node
  const char* message;
};

class CalibrateMeterFailure : public ::testing::TestWithParam<MeterFailureCase> {};

TEST_P(CalibrateMeterFailure, IsFatalReleasesTheMeterAndWritesNothing) {
  const MeterFailureCase& c = GetParam();
  Bench bench(WithMeter(k4::Model::kK4Pro, {}, c.meter_faults));
  if (!std::isnan(c.forced_volts)) bench.meter()->SetVoltage(c.forced_volts);
  EXPECT_EQ(CalibrateTest(&bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_TRUE(Matches(bench.msg(), c.message)) << bench.msg();
  EXPECT_TRUE(bench.MeterReleased());
  EXPECT_TRUE(bench.FlashBlank(kCalibrationImageAddress, kCalibrationImageSize));
  EXPECT_STREQ(RunCalibration().cal_result, "");
  EXPECT_TRUE(Matches(bench.console(), "Cal Step: 1")) << bench.console();
}

const double kNoForce = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Meter, CalibrateMeterFailure,
    ::testing::Values(
        MeterFailureCase{"ReadingTimesOut", {"slow"}, kNoForce, "HP Communication Failure"},
        MeterFailureCase{"ReadingOutOfRange", {}, 10.5, "HP Communication Failure"},
        MeterFailureCase{"NoisyMeter",
                         {"noisy"},
                         kNoForce,
                         "HP Noise \\(mV\\): \\d+\\.\\d{3}, 1\\.000 HS Gain 0"}),
    CaseName());

TEST(Calibrate, TimedOutReadingLeavesNoConstants) {
  Bench bench(WithMeter(k4::Model::kK4Pro, {}, {"slow"}));
  EXPECT_EQ(CalibrateTest(&bench.ctx), 1);
  EXPECT_EQ(bench.msg(), "HP Communication Failure");
  for (float value : RunCalibration().constants) EXPECT_EQ(value, 0.0f);
}

// Failures after the gain steps: Fatal, the named constant or the device's code, flash unchanged.
struct LateFailureCase {
  const char* what;
  std::vector<std::string> faults;
  const char* message;  // a "(\\S+)" in it stands for the measured value ...
  double value;         // ... which lies this close to what the fault makes of the unit
};

class CalibrateLateFailure : public ::testing::TestWithParam<LateFailureCase> {};

TEST_P(CalibrateLateFailure, IsFatalAndLeavesTheFlashAlone) {
  const LateFailureCase& c = GetParam();
  Bench bench(WithMeter(k4::Model::kK4Pro, c.faults));
  EXPECT_EQ(CalibrateTest(&bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  std::smatch match;
  const std::string msg = bench.msg();
  ASSERT_TRUE(std::regex_match(msg, match, std::regex(c.message))) << msg;
  if (match.size() > 1) {
    EXPECT_NEAR(std::stod(match[1]), c.value, 1e-3 * std::fabs(c.value));
  }
  EXPECT_TRUE(bench.MeterReleased());
  EXPECT_TRUE(bench.FlashBlank(kCalibrationImageAddress, kCalibrationImageSize));
  EXPECT_STREQ(RunCalibration().cal_result, "");
}

INSTANTIATE_TEST_SUITE_P(
    Unit, CalibrateLateFailure,
    ::testing::Values(
        // NSlope and Center each 4 % off: within tolerance, their product is not.
        LateFailureCase{"HsOffset",
                        {"cal-out-of-tolerance=3"},
                        "Cal Failed: HS 10\\.0V Offset (\\S+), -1\\.058696e\\+01, ",
                        -10.586956522 * 1.04 * 1.04},
        LateFailureCase{"HrOffset",
                        {"cal-out-of-tolerance=19"},
                        "Cal Failed: HR 10\\.0V Offset (\\S+), -1\\.058696e\\+01, ",
                        -10.586956522 * 1.3 * 1.3},
        LateFailureCase{"Dac0Offset",
                        {"cal-out-of-tolerance=33"},
                        "Cal Failed: DAC0 Offset (\\S+), 1\\.000000e\\+02, ",
                        300.0},
        LateFailureCase{"Is10uA",
                        {"cal-out-of-tolerance=38"},
                        "Cal Failed: IS 10uA (\\S+), 1\\.000000e-05, ",
                        1.1e-5},
        LateFailureCase{
            "CurrentSourceReadFails", {"exception=50020:2222"}, "Comm Error: \\(2222\\)", 0.0},
        LateFailureCase{
            "FlashWriteFails", {"exception=61830:2222"}, "Comm Error: \\(2222\\)", 0.0}),
    CaseName());

// A device operation of "Calibrate" that fails: the link, not the unit, is reported.
struct DeviceFailureCase {
  const char* what;
  int gain_step;  // 1 to 4: the failure comes after this many refresh writes (48005)
  WireTap::Rule operation;
  int nth;  // the operation's nth occurrence within that gain step fails
  uint16_t device_code;
  const char* message;
  const char* console;
  int failed_gain;  // 0 to 3: the gain whose constants must stay unset; -1: the DACs'
};

// Matches the nth occurrence of `operation` after the `gain_step`th write of register 48005.
WireTap::Rule InGainStep(int gain_step, WireTap::Rule operation, int nth) {
  auto steps = std::make_shared<int>(0);
  auto seen = std::make_shared<int>(0);
  return [=](const WireTap::Block& b) {
    if (b.write && b.Covers(48005)) ++*steps;
    return *steps == gain_step && operation(b) && ++*seen == nth;
  };
}

class CalibrateDeviceFailure : public ::testing::TestWithParam<DeviceFailureCase> {};

TEST_P(CalibrateDeviceFailure, IsACommErrorReleasesTheMeterAndWritesNothing) {
  const DeviceFailureCase& c = GetParam();
  Bench bench(WithMeter(k4::Model::kK4Pro));
  WireTap tap(bench.device());
  tap.FailWhen(InGainStep(c.gain_step, c.operation, c.nth), c.device_code);
  EXPECT_EQ(CalibrateTest(&bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_EQ(bench.msg(), c.message);
  EXPECT_TRUE(bench.MeterReleased());
  EXPECT_TRUE(bench.FlashBlank(kCalibrationImageAddress, kCalibrationImageSize));
  EXPECT_STREQ(RunCalibration().cal_result, "");
  EXPECT_EQ(bench.console(), c.console);

  // The gains measured before the failure keep their figures; the failing one's never arrive.
  const float* constants = RunCalibration().constants;
  const int measured_gains = c.failed_gain < 0 ? 4 : c.failed_gain;
  for (int g = 0; g < 4; ++g) {
    for (int k = 0; k < 4; ++k) {
      for (int j : {4 * g + k, 16 + 4 * g + k}) {
        if (g < measured_gains) {
          EXPECT_FALSE(ConstantFails(j, constants[j])) << kCalibrationConstants[j].name;
        } else {
          EXPECT_EQ(constants[j], 0.0f) << kCalibrationConstants[j].name;
        }
      }
    }
  }
  for (int j = 32; j <= 35; ++j) EXPECT_EQ(constants[j], 0.0f) << kCalibrationConstants[j].name;
}

INSTANTIATE_TEST_SUITE_P(
    Link, CalibrateDeviceFailure,
    ::testing::Values(
        // The 100th of the 256 HS readings of the positive point.
        DeviceFailureCase{"HsReadInGain2", 2, ReadOf(50016), 100, 1011, "Comm Error: (1011)",
                          "Cal Step: 1 2", 1},
        // An HR reading of the zero point; a device code of 1 is no meter failure.
        DeviceFailureCase{"HrReadInGain3", 3, ReadOf(50004), 256 + 14, 1, "Comm Error: (1)",
                          "Cal Step: 1 2 3", 2},
        // The negative source level; a device code of 5 is no implausible slope.
        DeviceFailureCase{"SourceWriteInGain4", 4, WriteOf(30014), 2, 5, "Comm Error: (5)",
                          "Cal Step: 1 2 3 4", 3},
        DeviceFailureCase{"SwitchWriteInGain3", 3, WriteOf(2005), 1, 6, "Comm Error: (6)",
                          "Cal Step: 1 2 3", 2},
        DeviceFailureCase{"RefreshWriteInGain2", 2, WriteOf(48005), 1, 2353, "Comm Error: (2353)",
                          "Cal Step: 1 2", 1},
        // The HR resolution of the source input at the positive point.
        DeviceFailureCase{"HrConfigurationInGain1", 1, WriteOf(41508), 2, 2222,
                          "Comm Error: (2222)", "Cal Step: 1", 0},
        // DAC1's low code, after the meter was released.
        DeviceFailureCase{"DacCodeWrite", 4, WriteOf(51002), 2, 2222, "Comm Error: (2222)",
                          "Cal Step: 1 2 3 4 5 6", -1}),
    CaseName());

struct NoMeterCase {
  const char* what;
  std::vector<std::string> meter_faults;
  int32_t (*test)(TestContext*);
};

class NoMeter : public ::testing::TestWithParam<NoMeterCase> {};

TEST_P(NoMeter, IsReportedAsNotFound) {
  Bench bench(WithMeter(k4::Model::kK4Pro, {}, GetParam().meter_faults));
  EXPECT_EQ(GetParam().test(&bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_EQ(bench.msg(), "HP34401A not found");
  EXPECT_TRUE(bench.FlashBlank(kCalibrationImageAddress, kCalibrationImageSize));
  EXPECT_STREQ(RunCalibration().meter_name, "");
}

INSTANTIATE_TEST_SUITE_P(
    Meter, NoMeter,
    ::testing::Values(NoMeterCase{"CalibrateAbsent", {"absent"}, CalibrateTest},
                      NoMeterCase{"CalibrateSilent", {"silent"}, CalibrateTest},
                      NoMeterCase{"AccuracyAbsent", {"absent"}, TestAinAccuracyTest},
                      NoMeterCase{"AccuracySilent", {"silent"}, TestAinAccuracyTest}),
    CaseName());

// ---- Test AIn Accuracy: attempts and the retry figure ------------------------------------

// The device reads input 8 as exactly the node the meter probes, plus `error` volts on the first
// `failing` attempts of one range and path.
struct AccuracyCase {
  const char* what;
  k4::Model model;
  int range;
  bool hr;          // the error is on the HR readings
  int failing;      // attempts that see the error
  int32_t el;       // expected outcome
  const char* msg;  // expected Msg pattern
};

// Every input reads exactly its node (input 8 the one the meter probes). Input 8's readings of
// `range` on the HR path (`hr`) or the HS path pass through `change`, which gets their count within
// that range and path (from 0).
using ReadingChange = std::function<double(int reading, double volts)>;
void ReadExactNodes(Bench& bench, int range = -1, bool hr = false, ReadingChange change = nullptr) {
  k4::K4Device* device = &bench.device();
  bench.analog().volts_override =
      [device, range, hr, change, reads = 0](
          int channel, const k4::InputConfig& config) mutable -> std::optional<float> {
    double volts = k4::InputNodeVolts(*device, channel);
    if (change && channel == 8 && config.range == range && (config.resolution == 12) == hr) {
      volts = change(reads++, volts);
    }
    return static_cast<float>(volts);
  };
}

class Accuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(Accuracy, RetriesARangeUpToThreeTimes) {
  const AccuracyCase& c = GetParam();
  Bench bench(WithMeter(c.model));
  static const double kError[4] = {0.01, 0.001, 0.0002, 0.0001};  // about 5x each limit
  const int readings_per_attempt = 7 * (c.hr ? 4 : 16);
  ReadExactNodes(bench, c.range, c.hr, [&c, readings_per_attempt](int reading, double volts) {
    return reading / readings_per_attempt < c.failing ? volts + kError[c.range] : volts;
  });
  EXPECT_EQ(TestAinAccuracyTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, c.el) << bench.msg();
  EXPECT_TRUE(Matches(bench.msg(), c.msg)) << bench.msg();
  EXPECT_TRUE(bench.MeterReleased());
  if (c.el == kStatusPassed) {
    EXPECT_EQ(std::string(RunCalibration().acc_result), bench.msg());
    // Each attempt shows its range and, once measured, its worst point.
    std::string markers = "Acc Step:";
    for (int i = 0; i < 4; ++i) {
      const bool seen = !c.hr || c.model == k4::Model::kK4Pro;
      const int attempts = (i == c.range && seen) ? std::min(c.failing, 2) + 1 : 1;
      for (int k = 0; k < attempts; ++k) markers += " " + std::to_string(i) + "W[0-6]";
    }
    EXPECT_TRUE(Matches(bench.console(), markers.c_str())) << bench.console();
  } else {
    EXPECT_STREQ(RunCalibration().acc_result, "");
  }
  // The source stays at the last point of the range measured last.
  static const float kLastPoint[4] = {-7.51f, -0.751f, -1.65f, -0.16522f};
  EXPECT_EQ(bench.analog().source_level, kLastPoint[c.el == kStatusPassed ? 3 : c.range]);
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, Accuracy,
    ::testing::Values(AccuracyCase{"FirstAttemptPasses", k4::Model::kK4Pro, 0, false, 0,
                                   kStatusPassed, "0 (0\\.00\\d,){5}0\\.00\\d"},
                      AccuracyCase{"SecondAttemptPasses", k4::Model::kK4Pro, 1, false, 1,
                                   kStatusPassed, "0 (0\\.00\\d,){5}0\\.00\\d"},
                      AccuracyCase{"ThirdAttemptPasses", k4::Model::kK4, 2, false, 2, kStatusPassed,
                                   "1 (0\\.00\\d,){3}0\\.00\\d"},
                      AccuracyCase{"ThreeFailures", k4::Model::kK4Pro, 0, false, 3, kStatusFatal,
                                   "Acc Err: HS 0 0\\.04\\d, 0\\.010"},
                      AccuracyCase{"HrFailsOnThePro", k4::Model::kK4Pro, 3, true, 3, kStatusFatal,
                                   "Acc Err: HR 3 0\\.4\\d\\d, 0\\.100"},
                      AccuracyCase{"NoHrOnTheK4", k4::Model::kK4, 3, true, 3, kStatusPassed,
                                   "0 (0\\.00\\d,){3}0\\.00\\d"}),
    CaseName());

// One reading of a range's path that is no number (a register answering 0x7FC00000) makes its
// point's mean and error no number either: the range fails every attempt instead of passing on
// its other points.
struct NanAccuracyCase {
  const char* what;
  k4::Model model;
  int range;
  bool hr;
  int nan_read;       // the reading of each attempt (counted within the range and path) that is NaN
  const char* msg;    // expected Msg
  const char* worst;  // the worst point each attempt of the range shows, as a pattern
};

class AccuracyNotANumber : public ::testing::TestWithParam<NanAccuracyCase> {};

TEST_P(AccuracyNotANumber, FailsTheRange) {
  const NanAccuracyCase& c = GetParam();
  Bench bench(WithMeter(c.model));
  const int readings_per_attempt = 7 * (c.hr ? 4 : 16);
  ReadExactNodes(bench, c.range, c.hr, [&c, readings_per_attempt](int reading, double volts) {
    return reading % readings_per_attempt == c.nan_read ? std::nan("") : volts;
  });
  EXPECT_EQ(TestAinAccuracyTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_EQ(bench.msg(), c.msg);
  EXPECT_STREQ(RunCalibration().acc_result, "");
  EXPECT_TRUE(bench.MeterReleased());
  // The ranges before pass at once; the failing one is tried three times and ends the test.
  std::string markers = "Acc Step:";
  for (int i = 0; i < c.range; ++i) markers += " " + std::to_string(i) + "W[0-6]";
  for (int k = 0; k < 3; ++k) markers += " " + std::to_string(c.range) + "W" + c.worst;
  EXPECT_TRUE(Matches(bench.console(), markers.c_str())) << bench.console();
}

INSTANTIATE_TEST_SUITE_P(
    Readings, AccuracyNotANumber,
    ::testing::Values(
        // The first HS reading of the first point; later HR errors may name another point.
        NanAccuracyCase{"HsFirstReadingRange0", k4::Model::kK4Pro, 0, false, 0,
                        "Acc Err: HS 0 nan, 0.010", "[0-6]"},
        // The last HR reading of the last point.
        NanAccuracyCase{"HrLastReadingRange3", k4::Model::kK4Pro, 3, true, 7 * 4 - 1,
                        "Acc Err: HR 3 nan, 0.100", "6"},
        // An HS reading of point 3 on the K4: no later point takes its place as the worst.
        NanAccuracyCase{"HsMidRange2OnTheK4", k4::Model::kK4, 2, false, 3 * 16 + 5,
                        "Acc Err: HS 2 nan, 0.020", "3"}),
    CaseName());

// A device operation of an accuracy range that fails: the test ends at once as a communication
// error, and the points measured before it neither pass nor fail the range.
struct AccuracyDeviceFailureCase {
  const char* what;
  k4::Model model;
  int range;  // 0 to 3: the range whose first attempt meets the failure
  WireTap::Rule operation;
  int nth;  // the operation's nth occurrence within that range's measuring step fails
  uint16_t device_code;
  const char* message;
  float source_left;  // the level of the last source write that went through
};

// The test writes register 48005 once before its first range, then each measuring step once.
WireTap::Rule InAccuracyRange(int range, WireTap::Rule operation, int nth) {
  return InGainStep(range + 2, std::move(operation), nth);
}

class AccuracyDeviceFailure : public ::testing::TestWithParam<AccuracyDeviceFailureCase> {};

TEST_P(AccuracyDeviceFailure, IsACommErrorAndReleasesTheMeter) {
  const AccuracyDeviceFailureCase& c = GetParam();
  Bench bench(WithMeter(c.model));
  // The device reads exactly the node the meter probes: every range passes on what it measures.
  ReadExactNodes(bench);
  WireTap tap(bench.device());
  tap.FailWhen(InAccuracyRange(c.range, c.operation, c.nth), c.device_code);
  EXPECT_EQ(TestAinAccuracyTest(&bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_EQ(bench.msg(), c.message);  // neither "Acc Err" nor the figures of a pass
  EXPECT_TRUE(bench.MeterReleased());
  EXPECT_STREQ(RunCalibration().acc_result, "");
  // The ranges before were measured once each; the failing one has no worst point and nothing
  // follows it.
  std::string markers = "Acc Step:";
  for (int i = 0; i < c.range; ++i) markers += " " + std::to_string(i) + "W[0-6]";
  markers += " " + std::to_string(c.range);
  EXPECT_TRUE(Matches(bench.console(), markers.c_str())) << bench.console();
  // Where in the range the failure came.
  EXPECT_EQ(bench.analog().source_level, c.source_left);
}

// Per point on the Pro: 16 HS then 4 HR reads of register 16; on the K4 16 HS reads. Input 8's
// resolution (41508) and input 2's (41502) are configured twice per point: HS, then HR.
INSTANTIATE_TEST_SUITE_P(
    Link, AccuracyDeviceFailure,
    ::testing::Values(
        // The 8th HS reading of the middle point (0 V).
        AccuracyDeviceFailureCase{"HsReadMidRange2", k4::Model::kK4Pro, 2, ReadOf(16), 3 * 20 + 8,
                                  1011, "Comm Error: (1011)", 0.0f},
        // An HR reading of point 4; a device code of 1 is no meter failure.
        AccuracyDeviceFailureCase{"HrReadMidRange1", k4::Model::kK4Pro, 1, ReadOf(16),
                                  4 * 20 + 16 + 2, 1, "Comm Error: (1)", -0.249f},
        // A device code of 6 is no count of readings refused.
        AccuracyDeviceFailureCase{"HsReadMidRange3OnTheK4", k4::Model::kK4, 3, ReadOf(16),
                                  5 * 16 + 3, 6, "Comm Error: (6)", -0.165f},
        // The source level of point 4.
        AccuracyDeviceFailureCase{"SourceWriteRange1", k4::Model::kK4Pro, 1, WriteOf(30014), 5,
                                  2222, "Comm Error: (2222)", 0.0f},
        // Input 8's HS configuration at point 3.
        AccuracyDeviceFailureCase{"InputConfigurationRange3", k4::Model::kK4Pro, 3, WriteOf(41508),
                                  2 * 3 + 1, 2353, "Comm Error: (2353)", 0.0f},
        // Input 2's HR configuration at point 1.
        AccuracyDeviceFailureCase{"GroundConfigurationRange0", k4::Model::kK4, 0, WriteOf(41502),
                                  2 * 1 + 2, 1011, "Comm Error: (1011)", 7.5f},
        AccuracyDeviceFailureCase{"SwitchWriteRange2", k4::Model::kK4Pro, 2, WriteOf(2005), 1, 2222,
                                  "Comm Error: (2222)", -0.751f},
        AccuracyDeviceFailureCase{"RefreshWriteRange3", k4::Model::kK4Pro, 3, WriteOf(48005), 1,
                                  2353, "Comm Error: (2353)", -1.65f}),
    CaseName());

// ---- Check Calibration ---------------------------------------------------------------------

std::vector<uint8_t> TrueImage(Bench& bench) {
  std::vector<uint8_t> image(kCalibrationImageSize);
  k4::EncodeTrueCalibration(bench.analog().truth, bench.ctx.is_pro, image.data());
  return image;
}

void SetWord(std::vector<uint8_t>& image, int index, float value) {
  PutImageWord(value, image.data() + 4 * index);
}

struct CheckCase {
  const char* what;
  k4::Model model;
  // Turns the unit's true image into what the flash holds (null: the flash stays erased).
  void (*stored)(std::vector<uint8_t>& image);
  int32_t el_cal_station;
  int32_t el_final_station;
  int32_t result;
  const char* msg;
};

class CheckCalibration : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckCalibration, JudgesTheStoredConstantsAtBothStations) {
  const CheckCase& c = GetParam();
  for (uint32_t mode : {kCalStationMode, kFinalStationMode}) {
    BenchOptions o;
    o.model = c.model;
    o.mode = mode;
    Bench bench(o);
    if (c.stored) {
      std::vector<uint8_t> image = TrueImage(bench);
      c.stored(image);
      bench.PutFlash(kCalibrationImageAddress, image);
    }
    std::vector<uint8_t> before = bench.Flash(kCalibrationImageAddress, kCalibrationImageSize);
    EXPECT_EQ(CheckCalibrationTest(&bench.ctx), c.result);
    EXPECT_EQ(bench.ctx.EL, mode == kCalStationMode ? c.el_cal_station : c.el_final_station)
        << std::hex << mode;
    EXPECT_EQ(bench.msg(), c.msg);
    EXPECT_EQ(bench.Flash(kCalibrationImageAddress, kCalibrationImageSize), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stored, CheckCalibration,
    ::testing::Values(CheckCase{"Erased", k4::Model::kK4Pro, nullptr, kStatusPassed, kStatusError,
                                0, "Calibration Blank"},
                      CheckCase{"FirstByteErased", k4::Model::kK4Pro,
                                [](std::vector<uint8_t>& image) { image[0] = 0xFF; }, kStatusPassed,
                                kStatusError, 0, "Calibration Blank"},
                      CheckCase{"Good", k4::Model::kK4Pro, [](std::vector<uint8_t>&) {},
                                kStatusPassed, kStatusPassed, 0, "Calibration Good"},
                      CheckCase{"Dac0OffsetTooLarge", k4::Model::kK4Pro,
                                [](std::vector<uint8_t>& image) { SetWord(image, 33, 250.0f); },
                                kStatusPassed, kStatusFatal, 1,
                                "Cal Failed: DAC0 Offset 2.500e+02"},
                      CheckCase{"DacOffsetWithinItsSize", k4::Model::kK4Pro,
                                [](std::vector<uint8_t>& image) { SetWord(image, 35, -200.0f); },
                                kStatusPassed, kStatusPassed, 0, "Calibration Good"},
                      CheckCase{"HrOffOnThePro", k4::Model::kK4Pro,
                                [](std::vector<uint8_t>& image) { SetWord(image, 21, 0.0f); },
                                kStatusPassed, kStatusFatal, 1,
                                "Cal Failed: HR 1.00V NSlope 0.000e+00"},
                      CheckCase{"HrIgnoredOnTheK4", k4::Model::kK4,
                                [](std::vector<uint8_t>& image) { SetWord(image, 21, 5.0f); },
                                kStatusPassed, kStatusPassed, 0, "Calibration Good"},
                      CheckCase{"WordNoNumber", k4::Model::kK4,
                                [](std::vector<uint8_t>& image) {
                                  for (int i = 0; i < 4; ++i) image[4 * 38 + i] = 0xFF;
                                },
                                kStatusPassed, kStatusFatal, 1, "Cal Failed: IS 10uA -nan"}),
    CaseName());

// A failed flash read is a communication error: Fatal at the final station, only reported at
// the calibration station, where "Calibrate" rewrites the constants.
TEST(CheckCalibrationRead, FailedFlashReadIsFatalOnlyAtTheFinalStation) {
  for (uint32_t mode : {kCalStationMode, kFinalStationMode}) {
    BenchOptions o;
    o.mode = mode;
    o.faults = {"exception=61812:2222"};
    Bench bench(o);
    EXPECT_EQ(CheckCalibrationTest(&bench.ctx), 1);
    EXPECT_EQ(bench.ctx.EL, mode == kCalStationMode ? kStatusPassed : kStatusFatal)
        << std::hex << mode;
    EXPECT_EQ(bench.msg(), "Comm Error: (2222)");
  }
}

// ---- Reset ---------------------------------------------------------------------------------

TEST(Reset, RestartsTheDeviceAndRefreshesItsInputs) {
  Bench bench;
  bench.analog().source_level = 5.0f;
  bench.analog().refresh = 0;
  EXPECT_EQ(ResetTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_EQ(bench.msg(), "Soft reset issued");
  EXPECT_EQ(bench.analog().source_level, 0.0f) << "the restart's power-up ran";
  EXPECT_EQ(bench.analog().refresh, 1) << "48005 written after the restart";
}

// ---- Report Calibraion -----------------------------------------------------------------------

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(ReportCalibration, SendsTheConstantsAndTheMetersIdentity) {
  Bench bench;
  CalibrationRecord& run = RunCalibration();
  for (int j = 0; j < kCalibrationConstantCount; ++j) run.constants[j] = 0.25f * j;
  run.constants[32] = 13250.5f;
  text::Copy(run.meter_name, sizeof run.meter_name, "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  text::Copy(run.meter_serial, sizeof run.meter_serial, "US36012345\r\n");
  const CalibrationRecord kept = run;
  ScriptedServer server({ScriptedReply{{"200 OK\r\n"}}});
  bench.ctx.server_link = &server.link;
  bench.ctx.serial_number = 520000;

  EXPECT_EQ(ReportCalibrationTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_EQ(bench.msg(), "Sent 43 cal points. ");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& line = requests[0];
  const std::string head = "cal 0x000000000007ef40 {";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  ASSERT_GE(line.size(), head.size() + 3);
  ASSERT_EQ(line.substr(line.size() - 3), "}\r\n");
  std::vector<std::string> entries =
      Split(line.substr(head.size(), line.size() - head.size() - 3), ';');
  ASSERT_EQ(entries.size(), 43u);
  EXPECT_EQ(entries[0], "HS 10.0V PSlope:0.000000000");
  EXPECT_EQ(entries[1], "HS 10.0V NSlope:0.250000000");
  EXPECT_EQ(entries[32], "DAC0 Slope:13250.500000000");
  EXPECT_EQ(entries[40], "I Bias:10.000000000");
  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    EXPECT_EQ(entries[j].rfind(std::string(kCalibrationConstants[j].name) + ":", 0), 0u) << j;
  }
  EXPECT_EQ(entries[41], "Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2");
  EXPECT_EQ(entries[42], "Meter Serial: US36012345");
  EXPECT_EQ(std::memcmp(&kept, &run, sizeof run), 0) << "the program-wide texts stay as they were";
}

TEST(ReportCalibration, WithoutMeterTheMeterEntriesAreEmpty) {
  Bench bench;
  ScriptedServer server({ScriptedReply{{"200 OK\r\n"}}});
  bench.ctx.server_link = &server.link;
  EXPECT_EQ(ReportCalibrationTest(&bench.ctx), 0);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(";Meter Name: ;Meter Serial: }\r\n"), std::string::npos)
      << requests[0];
}

TEST(ReportCalibration, RefusalOrNoLinkIsFatal) {
  {
    Bench bench;
    ScriptedServer server({ScriptedReply{{"500 refused\r\n"}}});
    bench.ctx.server_link = &server.link;
    EXPECT_EQ(ReportCalibrationTest(&bench.ctx), 1);
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
    EXPECT_EQ(bench.msg(), "Comm Error: (500)");
  }
  {
    Bench bench;
    EXPECT_EQ(ReportCalibrationTest(&bench.ctx), 1);
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
    EXPECT_EQ(bench.msg(), "Comm Error: (3)");
  }
}

// ---- Update Calibration Log ------------------------------------------------------------------

constexpr const char* kRecord =
    "K4 Calibration Info:\r\n"
    "  Time of test (UTC): Thu May 28 20:26:40 2026\n"
    "  BRX Version: 2.0100\r\n"
    "  ProvarK4 Version: 1.2100\r\n"
    "  Jig type: 6\r\n"
    "  Jig code: 3\r\n"
    "  Firmware Version: 1.0218\r\n"
    "  Bootstrap Version: 0.9500\r\n"
    "  Cal Result: Cal Constants Written\r\n"
    "  Acc Result: 0 0.001,0.002,0.003,0.004,0.005,0.006\r\n";

void FillRun(Bench& bench) {
  CalibrationRecord& run = RunCalibration();
  text::Copy(run.cal_result, sizeof run.cal_result, "Cal Constants Written");
  text::Copy(run.acc_result, sizeof run.acc_result, "0 0.001,0.002,0.003,0.004,0.005,0.006");
  bench.ctx.firmware_version = 1.0218;
  bench.ctx.bootstrap_version = 0.95;
}

std::vector<uint8_t> Slot(const std::string& text) {
  std::vector<uint8_t> slot(kCalibrationLogSlotSize, 0);
  std::memcpy(slot.data(), text.data(), std::min(text.size(), slot.size()));
  return slot;
}

std::vector<uint8_t> SlotOf(const std::vector<uint8_t>& region, int slot) {
  return std::vector<uint8_t>(region.begin() + slot * kCalibrationLogSlotSize,
                              region.begin() + (slot + 1) * kCalibrationLogSlotSize);
}

TEST(UpdateCalibrationLog, ErasedLogGetsTheRecordAndZeros) {
  Bench bench;
  FillRun(bench);
  ASSERT_EQ(clock::NowSeconds(), kVirtualStartMs / 1000);
  EXPECT_EQ(UpdateCalibrationLogTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_EQ(bench.msg(), "Data written");
  EXPECT_EQ(bench.console(), kRecord);
  std::vector<uint8_t> region = bench.Flash(kCalibrationLogAddress, kCalibrationLogSize);
  EXPECT_EQ(SlotOf(region, 0), Slot(kRecord));
  for (size_t i = kCalibrationLogSlotSize; i < region.size(); ++i) ASSERT_EQ(region[i], 0) << i;
}

TEST(UpdateCalibrationLog, NewestFirstAndTheOldestFallsOff) {
  Bench bench;
  FillRun(bench);
  std::vector<uint8_t> log;
  for (int slot = 0; slot < 8; ++slot) {
    std::vector<uint8_t> old = Slot("older record " + std::to_string(slot) + "\r\n");
    old[100] = 0x80;  // bytes no text holds: zeroed as they move
    old[101] = 0xC3;
    old[511] = 0x7F;
    log.insert(log.end(), old.begin(), old.end());
  }
  bench.PutFlash(kCalibrationLogAddress, log);
  EXPECT_EQ(UpdateCalibrationLogTest(&bench.ctx), 0);
  EXPECT_EQ(bench.msg(), "Data written");
  std::vector<uint8_t> region = bench.Flash(kCalibrationLogAddress, kCalibrationLogSize);
  EXPECT_EQ(SlotOf(region, 0), Slot(kRecord));
  for (int slot = 1; slot < 8; ++slot) {
    std::vector<uint8_t> expected = Slot("older record " + std::to_string(slot - 1) + "\r\n");
    expected[511] = 0x7F;
    EXPECT_EQ(SlotOf(region, slot), expected) << slot;
  }
}

TEST(UpdateCalibrationLog, FailedReadWritesNothing) {
  BenchOptions o;
  o.faults = {"exception=61812:2222"};
  Bench bench(o);
  FillRun(bench);
  std::vector<uint8_t> log(kCalibrationLogSize, 'x');
  bench.PutFlash(kCalibrationLogAddress, log);
  EXPECT_EQ(UpdateCalibrationLogTest(&bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_EQ(bench.msg(), "Comm Error: (2222)");
  EXPECT_EQ(bench.Flash(kCalibrationLogAddress, kCalibrationLogSize), log);
}

TEST(UpdateCalibrationLog, FailedWriteIsFatal) {
  BenchOptions o;
  o.faults = {"exception=61830:2222"};
  Bench bench(o);
  FillRun(bench);
  EXPECT_EQ(UpdateCalibrationLogTest(&bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_EQ(bench.msg(), "Write Failed");
}

}  // namespace
}  // namespace provar
