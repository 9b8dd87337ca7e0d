// Jig and digital I/O tests of the station against the virtual K4 in virtual time: the jig's
// identification, its wiring check, the jig-less short check and the two quick-plan tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/k4/analog.h"
#include "bench/k4/dio.h"
#include "bench/k4/flash_layout.h"
#include "bench/k4/jig.h"
#include "platform/morvanem/brx.h"
#include "platform/os/console.h"
#include "src/checks/test_functions.h"
#include "unittests/checks/wire_tap.h"
#include "unittests/support/virtual_k4.h"

namespace provar {
namespace {

using k4::testing::VirtualK4;

// Each test builds a Station that opens a handle to the simulated K4, injects faults given as
// strings, runs one check function and compares the status EL and the message the check leaves in
// the context. The Station presets EL to fatal and Msg to kPreset, so a check that sets neither
// shows up as a mismatch. A fault such as "exception=<address>:2222" makes one register access
// fail. The checks then report "Comm Error: (2222)", and most of them return 1. Loops build a
// fresh Station for each case, so a fault or a line direction from one case does not reach the
// next.
constexpr const char* kPreset = "All functions must fill Msg and EL";
// The quick-plan checks take different branches with and without kModeJig: with the jig,
// TestDioOperationTest only reports that it is not implemented, and without it, AnalogTest does.
constexpr uint32_t kQuickJigMode = kModeQuickPlan | kModeJig;
constexpr uint32_t kQuickMode = kModeQuickPlan;

struct Station {
  // The body runs after every member is built, so the simulated device already exists when
  // BRX_OpenS looks for any K4 over USB. is_pro is copied from the device profile so the checks
  // see the same model as the simulator.
  explicit Station(uint32_t mode, std::vector<std::string> faults = {}, uint64_t seed = 1)
      : k4(Options(std::move(faults), seed)) {
    ctx.station_mode = mode;
    ctx.is_pro = k4.device().profile().pro();
    // The tests treat 0 from BRX_OpenS as an opened handle.
    EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx.main_handle), 0);
    ctx.EL = kStatusFatal;  // left by an earlier test: every test must set its own
    // AnalogTest leaves this text in place when it passes, so one test expects kPreset itself as
    // the final message.
    SetMsg(&ctx, "%s", kPreset);
  }
  // The handle is closed per Station, so each case in a loop opens and closes its own.
  ~Station() { BRX_Close(ctx.main_handle); }

  // The seed varies the simulated unit; ACalibratedUnitPassesAndKeepsThePresetText runs seeds 1 to
  // 3.
  static VirtualK4::Options Options(std::vector<std::string> faults, uint64_t seed) {
    VirtualK4::Options options;
    options.faults = std::move(faults);
    options.seed = seed;
    return options;
  }

  // This gives direct access to the simulator's line directions and levels, so a test can check
  // how a check left the lines.
  k4::DigitalLines& lines() { return k4.device().State<k4::DigitalLines>(); }
  std::string msg() const { return ctx.Msg; }

  console::ConsoleCapture console;
  VirtualK4 k4;
  TestContext ctx;
};

// ExceptionAt(5100) gives "exception=5100:2222", and the 2222 is what the checks print in "Comm
// Error: (2222)".
std::string ExceptionAt(int address) { return "exception=" + std::to_string(address) + ":2222"; }

// ---- Read Test Jig Info ----------------------------------------------------------------

TEST(ReadTestJigInfo, AGoodJigIsFoundAndItsFactorsTaken) {
  Station s(kCalStationMode);
  // A finished identification returns 0 whether the jig matched or not; only a communication error
  // returns 1.
  EXPECT_EQ(ReadTestJigInfoTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "Jig found: (6,3,3)");
  const k4::JigRecord& r = s.k4.device().State<k4::Jig>().record;
  EXPECT_EQ(s.ctx.jig_code, 3);
  EXPECT_EQ(s.ctx.jig_type, 6);
  // The station's doubles must equal the record's stored values exactly, so no scaling or rounding
  // may happen on the way.
  EXPECT_EQ(s.ctx.jig_vm_plus_scale, static_cast<double>(r.vm_plus_scale));
  EXPECT_EQ(s.ctx.jig_vm_minus_scale, static_cast<double>(r.vm_minus_scale));
  EXPECT_EQ(s.ctx.ref_resistance_200ua, static_cast<double>(r.ref_200ua_ohms));
  EXPECT_EQ(s.ctx.ref_resistance_10ua, static_cast<double>(r.ref_10ua_ohms));
  EXPECT_EQ(s.ctx.jig_current_scale, static_cast<double>(r.current_scale));
  EXPECT_EQ(s.ctx.bias_shunt_resistance, static_cast<double>(r.bias_shunt_ohms));
}

TEST(ReadTestJigInfo, AWrongOrMissingJigIsFatalAndItsFieldsAreStillStored) {
  struct Case {
    const char* fault;
    const char* msg;
    int32_t code;
    int32_t type;
  };
  // The message tuple is (type, code from the record, wired code). With "jig-wired-code=4" it
  // reads (6,3,4), and jig_code still keeps the record's 3, so the stored identity always comes
  // from the record.
  const Case cases[] = {
      {"jig-wired-code=4", "Code mismatch: (6,3,4)", 3, 6},
      {"jig-code=7", "Code mismatch: (6,7,3)", 7, 6},
      {"jig-type=5", "Wrong Jig Type: (5,3,3)", 3, 5},
      // Nobody answers: the record reads 0xFF, the code lines float high.
      {"no-jig", "Code mismatch: (65535,255,31)", 255, 65535},
  };
  for (const Case& c : cases) {
    Station s(kCalStationMode, {c.fault});
    EXPECT_EQ(ReadTestJigInfoTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, kStatusFatal) << c.fault;
    EXPECT_EQ(s.msg(), c.msg);
    EXPECT_EQ(s.ctx.jig_code, c.code);
    EXPECT_EQ(s.ctx.jig_type, c.type);
    // With no jig the simulator's record is not what the station reads, so the factor is only
    // compared when a jig answers.
    if (std::strcmp(c.fault, "no-jig") != 0) {
      EXPECT_EQ(s.ctx.jig_current_scale,
                static_cast<double>(s.k4.device().State<k4::Jig>().record.current_scale));
    }
  }
}

TEST(ReadTestJigInfo, CommunicationErrorLeavesTheIdentityCleared) {
  // The identity is preset to 9 so the test shows that a failed read at any of these addresses
  // clears it to 0 rather than leaving old values.
  for (int address : {5100, 5160, 2500}) {
    Station s(kCalStationMode, {ExceptionAt(address)});
    s.ctx.jig_code = 9;
    s.ctx.jig_type = 9;
    EXPECT_EQ(ReadTestJigInfoTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)");
    EXPECT_EQ(s.ctx.jig_code, 0);
    EXPECT_EQ(s.ctx.jig_type, 0);
  }
}

// ---- DIO Jig Test ----------------------------------------------------------------------

TEST(DioJigTest, TheJigsWiringPassesAllEightStepsAndEndsWithInputs) {
  Station s(kCalStationMode);
  EXPECT_EQ(DioJigTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "8 tests passed");
  for (int line = 8; line < k4::kDigitalLineCount; ++line) EXPECT_FALSE(s.lines().IsOutput(line));
}

TEST(DioJigTest, AWiringFaultStopsAtTheFirstStepThatSeesIt) {
  struct Case {
    const char* fault;
    const char* msg;
  };
  // Each message names the first failing step and the raw word it read, so a fault seen by two
  // steps reports only the earlier one.
  const Case cases[] = {
      {"dio-stuck-low=18", "All input: 0x0007037F"},
      {"dio-short=8-14", "E/C/M 0,2,4 output low: 0x00000000"},
      {"dio-stuck-high=20", "E/C/M 0,2,4 output low: 0x00010040"},
      {"dio-stuck-high=9", "E/C/M 0,2,4 output low: 0x00000042"},
      {"no-jig", "All input: 0x00070FFF"},
  };
  for (const Case& c : cases) {
    Station s(kCalStationMode, {c.fault});
    EXPECT_EQ(DioJigTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, kStatusFatal) << c.fault;
    EXPECT_EQ(s.msg(), c.msg) << c.fault;
  }
}

TEST(DioJigTest, CommunicationError) {
  // The same failing read address makes DioJigTest return 1, unlike a wiring failure, which
  // returns 0.
  Station s(kCalStationMode, {ExceptionAt(2603)});
  EXPECT_EQ(DioJigTest(&s.ctx), 1);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  EXPECT_EQ(s.msg(), "Comm Error: (2222)");
}

// ---- DIO Short Test --------------------------------------------------------------------

TEST(DioShortTest, ACleanUnitPassesAndLeavesLine22DrivenLow) {
  // The short check is meant to run without the jig; the last case below shows the jig's own pairs
  // reading as shorts.
  Station s(kFinalStationMode, {"no-jig"});
  EXPECT_EQ(DioShortTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "All tests passed");
  for (int line = 0; line < k4::kDigitalLineCount; ++line) {
    EXPECT_EQ(s.lines().IsOutput(line), line == 22) << line;
  }
  EXPECT_FALSE(s.lines().Level(22));
}

TEST(DioShortTest, ShortsNameTheDrivenLineAndTheHighestOtherLowLine) {
  struct Case {
    std::vector<std::string> faults;
    int32_t el;
    const char* msg;
  };
  const Case cases[] = {
      {{"no-jig", "dio-short=4-5"}, kStatusError, "Possible short DIO#: 4, 5"},
      {{"no-jig", "dio-short=22-3"}, kStatusError, "Possible short DIO#: 3, 22"},
      {{"no-jig", "dio-short=0-9", "dio-short=0-17"}, kStatusError, "Possible short DIO#: 0, 17"},
      // A line held low fails the all-high read too; the short message replaces that one.
      {{"no-jig", "dio-stuck-low=3"}, kStatusError, "Possible short DIO#: 0, 3"},
      // The driven line stays high and no other line goes low: said plainly.
      {{"no-jig", "dio-stuck-high=9"}, kStatusError, "Possible short DIO#: 9, none (stays high)"},
      // Run with the jig attached, its pairs show up as shorts.
      {{}, kStatusError, "Possible short DIO#: 0, 15"},
  };
  for (const Case& c : cases) {
    Station s(kFinalStationMode, c.faults);
    EXPECT_EQ(DioShortTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, c.el) << c.msg;
    EXPECT_EQ(s.msg(), c.msg);
    // No line number may print as 4294967295, which is -1 taken as an unsigned 32-bit value. The
    // stays-high case prints "none" in its place.
    EXPECT_EQ(s.msg().find("4294967295"), std::string::npos);
  }
}

TEST(DioShortTest, AFailedAllHighReadIsNotReportedAsPassed) {
  // The all-high read sees line 3 low once; every single-line step then reads as expected.
  Station s(kFinalStationMode, {"no-jig"});
  // The tap patches one read at address 2500 to 0x00F7, which clears bit 3. The all-high word
  // becomes 0x7FFFF7, while every later single-line read is left untouched.
  testing::WireTap tap(s.k4.device());
  tap.OverrideNextReads(2500, {0x00F7}, 1);
  // No short is found afterwards, so the earlier all-high failure must remain and make the result
  // fatal rather than passed.
  EXPECT_EQ(DioShortTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  EXPECT_EQ(s.msg(), "All high: 0x7FFFF7 expected 0x7FFFFF");
}

TEST(DioShortTest, CommunicationErrors) {
  // A failure at any of these three addresses aborts the check with 1.
  for (int address : {2600, 2500, 2007}) {
    Station s(kFinalStationMode, {"no-jig", ExceptionAt(address)});
    EXPECT_EQ(DioShortTest(&s.ctx), 1) << address;
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)");
  }
}

// ---- Test DIO Operation (quick plan) ---------------------------------------------------

TEST(TestDioOperation, WithTheJigItSetsItsOwnResult) {
  Station s(kQuickJigMode);
  EXPECT_EQ(TestDioOperationTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "with Jig test not implemented");
  // The jig branch reports passed with its message and does not change any line direction.
  for (int line = 0; line < k4::kDigitalLineCount; ++line) EXPECT_FALSE(s.lines().IsOutput(line));
}

TEST(TestDioOperation, ACleanUnitPassesEveryGroupCheck) {
  Station s(kQuickMode, {"no-jig"});
  EXPECT_EQ(TestDioOperationTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
  EXPECT_EQ(s.msg(), "All tests passed");
}

TEST(TestDioOperation, AMismatchIsReportedWithItsGroupAndStep) {
  struct Case {
    const char* fault;
    const char* msg;
  };
  const Case cases[] = {
      // Line 3 cannot go high: the first pass's step 4 raises it.
      {"dio-stuck-low=3", "DIO group 0 mismatch, pass 1 step 4: 0x00 expected 0x08"},
      // E1 reads high while all E lines are driven low.
      {"dio-stuck-high=9", "DIO group 1 mismatch, pass 1 step 0: 0x02 expected 0x00"},
      // C0 and C1 shorted: raising C0 alone is pulled down by C1.
      {"dio-short=16-17", "DIO group 2 mismatch, pass 1 step 1: 0x00 expected 0x01"},
  };
  for (const Case& c : cases) {
    Station s(kQuickMode, {"no-jig", c.fault});
    EXPECT_EQ(TestDioOperationTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, kStatusError) << c.fault;
    EXPECT_EQ(s.msg(), c.msg);
  }
}

TEST(TestDioOperation, CommunicationErrorsAreReportedAndTheOtherGroupsStillRun) {
  Station s(kQuickMode, {"no-jig", ExceptionAt(2701)});
  // Unlike the other checks, this one returns 0 even after a communication error, because it
  // carries on with the remaining groups.
  EXPECT_EQ(TestDioOperationTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  EXPECT_EQ(s.msg(), "Comm Error: (2222)");
  // Group 3 ran after group 1 failed: its last step (second pass, step 19) left every line an
  // input with all of them masked.
  EXPECT_EQ(s.k4.device().State<k4::DigitalLines>().GroupDirection(3), 0x00);
  // 0xFF & 0x07 evaluates to 0x07.
  EXPECT_EQ(s.k4.device().State<k4::DigitalLines>().GroupMask(3), 0xFF & 0x07);
}

// ---- Analog Test (quick plan) ----------------------------------------------------------

void WriteTrueCalibration(k4::K4Device& device) {
  // The simulator's true analog constants are encoded into a calibration image and written over
  // the flash region, so AnalogTest reads a calibration that matches the simulated hardware.
  // ASSERT_TRUE inside this void helper leaves only the helper on failure, not the calling test.
  uint8_t image[k4::kCalibrationImageSize];
  k4::EncodeTrueCalibration(device.State<k4::AnalogFrontEnd>().truth, device.profile().pro(),
                            image);
  ASSERT_TRUE(device.flash().Replace(k4::kCalibrationConstants, image, sizeof image));
}

TEST(AnalogTest, WithoutTheJigItSaysSo) {
  Station s(kQuickMode, {"no-jig"});
  EXPECT_EQ(AnalogTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "w/o Jig test not implemented");
}

TEST(AnalogTest, ACalibratedUnitPassesAndKeepsThePresetText) {
  // A pass sets EL but leaves Msg alone, so the preset text must still be there for every seed.
  for (uint64_t seed : {1u, 2u, 3u}) {
    Station s(kQuickJigMode, {}, seed);
    WriteTrueCalibration(s.k4.device());
    EXPECT_EQ(AnalogTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
    EXPECT_EQ(s.msg(), kPreset);
  }
}

TEST(AnalogTest, OutOfToleranceRowsAreNamed) {
  Station s(kQuickJigMode, {"dac1-error=0.02"});
  WriteTrueCalibration(s.k4.device());
  EXPECT_EQ(AnalogTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  // DAC1's rows 5 to 8 are 20 mV off (row 8 saturates its range); DAC0's rows pass.
  std::string m = s.msg();
  // rfind with position 0 succeeds only at the start, so the message must begin with row 5. The
  // reading is matched only to "4.0" because the exact digits depend on the injected error.
  EXPECT_EQ(m.rfind("Out of tolerance: row 5 AIN1 4.0000V read 4.0", 0), 0u) << m;
  for (const char* row : {" row 6 AIN1 0.4000V", " row 7 AIN1 0.0400V", " row 8 AIN1 0.0040V"}) {
    EXPECT_NE(m.find(row), std::string::npos) << row << " in " << m;
  }
  // No AIN0 row may appear, which shows that DAC1's error does not reach channel 0's rows.
  EXPECT_EQ(m.find("AIN0"), std::string::npos) << m;
}

TEST(AnalogTest, ComparesInSinglePrecisionAtTheTolerance) {
  // A reading exactly the tolerance away passes; the next float beyond fails.
  for (bool beyond : {false, true}) {
    Station s(kQuickJigMode);
    s.k4.device().State<k4::AnalogFrontEnd>().volts_override =
        [beyond](int channel, const k4::InputConfig& config) -> std::optional<float> {
      // Channels above 1 return nullopt and fall back to the simulator.
      if (channel > 1) return std::nullopt;
      static const float kLevels[4] = {4.0f, 0.4f, 0.04f, 0.004f};
      float level = kLevels[config.range];
      // Range 0 allows 0.01 V and the smaller ranges 0.001 V. For example, range 0 aims for 4.0f
      // plus 0.01f.
      float tolerance = config.range == 0 ? 0.01f : 0.001f;
      // The loops that follow step float by float until reading - level, computed in float, is the
      // largest value not above the tolerance. The check after them undoes an overshoot by the
      // upward loop.
      float reading = level + tolerance;
      while (reading - level > tolerance) reading = std::nextafter(reading, 0.0f);
      while (reading - level < tolerance) reading = std::nextafter(reading, 10.0f);
      if (reading - level > tolerance) reading = std::nextafter(reading, 0.0f);
      // One more step toward 10 makes the difference exceed the tolerance by a single float.
      return beyond ? std::nextafter(reading, 10.0f) : reading;
    };
    // The return value is not checked here; only EL decides the case.
    AnalogTest(&s.ctx);
    EXPECT_EQ(s.ctx.EL, beyond ? kStatusFatal : kStatusPassed) << s.msg();
  }
}

TEST(AnalogTest, AReadingThatIsNoNumberIsOutOfTolerance) {
  struct Case {
    int channel;
    int range;
    const char* msg;
  };
  // Row numbers follow channel * 4 + range + 1, so channel 1 at range 2 is row 7. Any comparison
  // with NaN is false, so a NaN reading must still count as out of tolerance, and it prints as
  // "nanV".
  const Case cases[] = {
      {0, 0, "Out of tolerance: row 1 AIN0 4.0000V read nanV;"},
      {1, 2, "Out of tolerance: row 7 AIN1 0.0400V read nanV;"},
      {1, 3, "Out of tolerance: row 8 AIN1 0.0040V read nanV;"},
  };
  for (const Case& c : cases) {
    Station s(kQuickJigMode);
    // Every other row reads exactly its level.
    s.k4.device().State<k4::AnalogFrontEnd>().volts_override =
        [c](int channel, const k4::InputConfig& config) -> std::optional<float> {
      if (channel > 1) return std::nullopt;
      static const float kLevels[4] = {4.0f, 0.4f, 0.04f, 0.004f};
      if (channel == c.channel && config.range == c.range) return NAN;
      return kLevels[config.range];
    };
    EXPECT_EQ(AnalogTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), c.msg);
  }
}

TEST(AnalogTest, CommunicationErrors) {
  // A failure at any of these four addresses makes AnalogTest return 1 with a fatal EL.
  for (int address : {40000, 0, 40002, 2}) {
    Station s(kQuickJigMode, {ExceptionAt(address)});
    EXPECT_EQ(AnalogTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)");
  }
}

}  // namespace
}  // namespace provar
