// Analog front-end tests of the station against the virtual K4 in virtual time: every test's
// passing path on both stations, its limits at their exact boundaries, its failure paths and its
// communication errors.
#include "bench/k4/analog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bench/k4/dio.h"
#include "bench/k4/jig.h"
#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/checks/test_functions.h"
#include "unittests/support/virtual_k4.h"

namespace provar {
namespace {

using k4::testing::VirtualK4;

// Every Station starts with this message; a test that returns without writing Msg leaves it, and
// no expected message matches it.
constexpr const char* kPreset = "All functions must fill Msg and EL";
// A station with the jig but no calibration: the modes' other branch of the Vs and
// temperature limits.
constexpr uint32_t kJigNoCalMode = kCalStationMode & ~kModeCalibrationStation;

// One station run's view: a virtual K4 opened over USB, a context as the runner leaves it
// before a test (jig fields as "Read Test Jig Info" takes them from the jig's record).
struct Station {
  // k4 is built before the body runs, so the USB open below finds the virtual device.
  explicit Station(uint32_t mode, VirtualK4::Options options = {}) : k4(std::move(options)) {
    ctx.station_mode = mode;
    ctx.is_pro = k4.device().profile().pro();
    // EXPECT rather than ASSERT: a failed open fails the test but the constructor still finishes.
    EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx.main_handle), 0);
    // Only jig modes copy the jig record's scales and reference resistances into the context;
    // other modes leave the context's defaults.
    if (mode & kModeJig) {
      const k4::JigRecord& r = k4.device().State<k4::Jig>().record;
      ctx.jig_vm_plus_scale = r.vm_plus_scale;
      ctx.jig_vm_minus_scale = r.vm_minus_scale;
      ctx.jig_current_scale = r.current_scale;
      ctx.ref_resistance_10ua = r.ref_10ua_ohms;
      ctx.ref_resistance_200ua = r.ref_200ua_ohms;
      ctx.bias_shunt_resistance = r.bias_shunt_ohms;
    }
    ctx.EL = kStatusFatal;  // left by an earlier test: every test must set its own
    SetMsg(&ctx, "%s", kPreset);
  }
  ~Station() { BRX_Close(ctx.main_handle); }

  // Live state of the virtual device's analog section: tests set its overrides and forced values
  // and read its truth through this reference.
  k4::AnalogFrontEnd& analog() { return k4.device().State<k4::AnalogFrontEnd>(); }
  std::string msg() const { return ctx.Msg; }

  console::ConsoleCapture console;
  VirtualK4 k4;
  TestContext ctx;
};

// Only faults are set; profile and seed keep the VirtualK4::Options defaults.
VirtualK4::Options WithFaults(std::vector<std::string> faults) {
  VirtualK4::Options options;
  options.faults = std::move(faults);
  return options;
}

// regex_match needs the whole message to match, not just a part of it.
bool Matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The nearest float above or below value, so a limit can be probed one representable step outside:
// Above(4.2f) is the first float greater than 4.2f.
float Above(float value) { return std::nextafter(value, 1e9f); }
float Below(float value) { return std::nextafter(value, -1e9f); }

// The device error code the library reports for an "exception=ADDR:CODE" fault.
constexpr int32_t kInjectedCode = 2222;
// ExceptionAt(40012) gives "exception=40012:2222", which the tests expect back as "Comm Error:
// (2222)".
std::string ExceptionAt(int address) {
  return "exception=" + std::to_string(address) + ":" + std::to_string(kInjectedCode);
}

// ---- Self Diagnostic -------------------------------------------------------------------

TEST(SelfDiagnostic, NominalUnitsPassWithTheGainCheckAndLeaveTheSourceDirect) {
  // Both models with five seeds each, so the gain check must pass on ten differently simulated
  // units.
  for (k4::Model model : {k4::Model::kK4Pro, k4::Model::kK4}) {
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
      Station s(kCalStationMode, {.profile = model, .seed = seed});
      EXPECT_EQ(SelfDiagnosticTest(&s.ctx), 0);
      EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
      EXPECT_EQ(s.msg(), "No problems detected.");
      const k4::DigitalLines& lines = s.k4.device().State<k4::DigitalLines>();
      EXPECT_TRUE(lines.IsOutput(k4::kJigRelayLine));
      // A passing run ends with the relay line driven and latched high, the level
      // OverrideGainReadings takes for round 1.
      EXPECT_TRUE(lines.Latch(k4::kJigRelayLine));
      // The source ended in round 2's window: near 1.12 V.
      EXPECT_NEAR(s.analog().source_level, 1.12, 0.03);
    }
  }
}

TEST(SelfDiagnostic, WithoutTheJigOnlyTheCodeIsReadAndNothingIsDriven) {
  Station s(kFinalStationMode);
  // A level the diagnostic would not choose, so any write to the source shows in the check below.
  s.analog().source_level = 0.25f;
  EXPECT_EQ(SelfDiagnosticTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "No problems detected.");
  EXPECT_FALSE(s.k4.device().State<k4::DigitalLines>().IsOutput(k4::kJigRelayLine));
  EXPECT_EQ(s.analog().source_level, 0.25f);
  // Without the jig the diagnostic spends no virtual time sleeping.
  EXPECT_EQ(clock::TotalSleptMs(), 0);
}

TEST(SelfDiagnostic, DiagnosticCodesAreFatalOnBothStations) {
  struct Case {
    const char* fault;
    const char* msg;
  };
  // Code 2950 has its own text; other codes, up to 65535, are shown by number.
  const Case cases[] = {{"diagnostic-code=2950", "Main OSC Failure. (2950)"},
                        {"diagnostic-code=5", "Diagnostic code: 5"},
                        {"diagnostic-code=65535", "Diagnostic code: 65535"}};
  // Both modes, because the code is read with or without the jig.
  for (uint32_t mode : {kCalStationMode, kFinalStationMode}) {
    for (const Case& c : cases) {
      Station s(mode, WithFaults({c.fault}));
      EXPECT_EQ(SelfDiagnosticTest(&s.ctx), 1);
      EXPECT_EQ(s.ctx.EL, kStatusFatal);
      EXPECT_EQ(s.msg(), c.msg);
      EXPECT_FALSE(s.k4.device().State<k4::DigitalLines>().IsOutput(k4::kJigRelayLine));
    }
  }
}

// One reading of the gain check: the round (switch level), the input range, the raw count
// expected, and the start of its failure message.
struct GainStepCase {
  int round;
  int range;
  uint32_t expected;
  const char* text;
};

const GainStepCase kGainSteps[] = {
    {1, 0, 0x891C40, "Gain error, Round 1, 10V, "},
    {1, 1, 0xC03300, "Gain error, Round 1, 1V, "},
    {1, 2, 0xFFFF00, "Gain error, Round 1, 0.1V, "},
    {2, 1, 0x891700, "Gain error, Round 2, 1V, "},
    {2, 2, 0xC00B80, "Gain error, Round 2, 0.1V, "},
    {2, 3, 0xFFFF00, "Gain error, Round 2, 0.01V, "},
};

// Every check reading of the gain check is the step's expected value, except the one under test,
// which is `delta` away; the source adjustment reads the middle of its window.
void OverrideGainReadings(Station& s, const GainStepCase& target, int32_t delta) {
  k4::K4Device* device = &s.k4.device();
  // Last source level seen, shared by every copy of the lambda; NAN compares unequal to any level,
  // so the first reading counts as an adjustment reading.
  auto source_writes = std::make_shared<float>(NAN);
  s.analog().raw_override = [device, target, delta, source_writes](
                                int channel,
                                const k4::InputConfig& config) -> std::optional<uint32_t> {
    // Only channel 8 is replaced; nullopt lets the virtual device compute every other channel.
    if (channel != 8) return std::nullopt;
    const k4::AnalogFrontEnd& fe = device->State<k4::AnalogFrontEnd>();
    // A reading right after a new source level belongs to the adjustment.
    if (fe.source_level != *source_writes) {
      *source_writes = fe.source_level;
      // The level is recorded first, so the next reading at the same level goes to the gain check.
      return 0xC00000u;
    }
    // Relay line high means round 1, low round 2.
    int round = device->State<k4::DigitalLines>().Level(k4::kJigRelayLine) ? 1 : 2;
    for (const GainStepCase& step : kGainSteps) {
      if (step.round != round || step.range != config.range) continue;
      if (step.round == target.round && step.range == target.range) {
        // Signed arithmetic lets a negative delta move the count down; the sum is cast back to the
        // raw unsigned count.
        return static_cast<uint32_t>(static_cast<int32_t>(step.expected) + delta);
      }
      return step.expected;
    }
    // A range with no step in this round gets the device's own reading.
    return std::nullopt;
  };
}

TEST(SelfDiagnostic, GainReadingsPassAtTheirWindowsEdgeAndFailOneCountBeyond) {
  for (const GainStepCase& step : kGainSteps) {
    // ±0x80000 is the widest deviation that should pass and ±0x80001 one count beyond; all four
    // are tried on every step.
    for (int32_t delta : {0x80000, -0x80000, 0x80001, -0x80001}) {
      Station s(kCalStationMode);
      OverrideGainReadings(s, step, delta);
      // The return value is not checked here; EL and Msg carry the verdict.
      SelfDiagnosticTest(&s.ctx);
      bool passes = std::abs(delta) <= 0x80000;
      SCOPED_TRACE(step.text + std::to_string(delta));
      if (passes) {
        EXPECT_EQ(s.ctx.EL, kStatusPassed);
        EXPECT_EQ(s.msg(), "No problems detected.");
      } else {
        char expected[128];
        // Each text ends in ", " and the format adds a space, so two spaces precede the hex count:
        // 0x891C40 + 0x80001 gives "Gain error, Round 1, 10V,  911C41".
        std::snprintf(expected, sizeof expected, "%s %X", step.text,
                      static_cast<uint32_t>(static_cast<int32_t>(step.expected) + delta));
        EXPECT_EQ(s.ctx.EL, kStatusFatal);
        EXPECT_EQ(s.msg(), expected);
        // The switch stays where the failing round put it.
        EXPECT_EQ(s.k4.device().State<k4::DigitalLines>().Level(k4::kJigRelayLine),
                  step.round == 1);
      }
    }
  }
}

TEST(SelfDiagnostic, AWrongRangeGainIsFoundByThePhysicalCheck) {
  // The fault shows up at the first physical check, round 1 on the 10V range, whatever count it
  // reads.
  Station s(kCalStationMode, WithFaults({"gain-error=3"}));
  EXPECT_EQ(SelfDiagnosticTest(&s.ctx), 1);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  EXPECT_TRUE(Matches(s.msg(), "Gain error, Round 1, 10V,  [0-9A-F]+")) << s.msg();
}

TEST(SelfDiagnostic, ASourceThatNeverReachesItsWindowEndsFatalInBoundedTime) {
  Station s(kCalStationMode, WithFaults({"source-stuck"}));
  EXPECT_EQ(SelfDiagnosticTest(&s.ctx), 1);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  EXPECT_TRUE(Matches(s.msg(), "Source adjust failed, Round 1,  [0-9A-F]+")) << s.msg();
  // 20 ms per step, a bounded number of steps.
  EXPECT_GE(clock::TotalSleptMs(), 20 * 100);
  EXPECT_LE(clock::TotalSleptMs(), 20 * 1000);
}

TEST(SelfDiagnostic, CommunicationErrorsAnywhereAreReportedWithTheirCode) {
  // The code read, the source level, the raw reading, the input configuration, the switch.
  for (int address : {60090, 30014, 50016, 40016, 2005}) {
    Station s(kCalStationMode, WithFaults({ExceptionAt(address)}));
    EXPECT_EQ(SelfDiagnosticTest(&s.ctx), 1) << address;
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)") << address;
  }
}

// ---- Vs and Current --------------------------------------------------------------------

TEST(VsAndCurrent, NominalUnitReportsSupplyAndCurrent) {
  Station s(kCalStationMode);
  EXPECT_EQ(VsAndCurrentTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
  // ASSERT so the sscanf below runs only on a well-formed message.
  ASSERT_TRUE(Matches(s.msg(), "Vs: [0-9]\\.[0-9]{3}V, Is: 0\\.[0-9]{3}A")) << s.msg();
  const k4::AnalogTruth& t = s.analog().truth;
  double vs = 0.0;
  double is = 0.0;
  ASSERT_EQ(std::sscanf(s.ctx.Msg, "Vs: %lfV, Is: %lfA", &vs, &is), 2);
  // The reported figures must be within 30 mV and 3 mA of the virtual unit's true supply.
  EXPECT_NEAR(vs, t.supply_volts, 0.03);
  EXPECT_NEAR(is, t.supply_amps, 0.003);
}

TEST(VsAndCurrent, NeedsTheJig) {
  Station s(kFinalStationMode);
  EXPECT_EQ(VsAndCurrentTest(&s.ctx), 1);
  EXPECT_EQ(s.ctx.EL, kStatusFatal);
  EXPECT_EQ(s.msg(), "Test Jig Required.");
}

struct VsCase {
  float vs;
  uint32_t mode;
  const char* failure;  // null: passes
};

TEST(VsAndCurrent, LimitsInTheirPrecision) {
  // Rules in order: Vs not above 4.2 is too low; at the calibration station, not above 4.7 is too
  // low to calibrate; above 5.5 is too high. Each bound is probed at its float and at the next
  // float past it.
  const VsCase cases[] = {
      {4.2f, kCalStationMode, "Vs too low: 4.200"},  // 4.19999981 is below 4.2 in double
      {4.2f, kJigNoCalMode, "Vs too low: 4.200"},
      {Above(4.2f), kJigNoCalMode, nullptr},
      {Above(4.2f), kCalStationMode, "Vs too low to Cal: 4.200"},
      {4.5f, kCalStationMode, "Vs too low to Cal: 4.500"},
      {4.5f, kJigNoCalMode, nullptr},
      {4.7f, kCalStationMode, "Vs too low to Cal: 4.700"},  // 4.69999981 in double
      {Above(4.7f), kCalStationMode, nullptr},
      {5.5f, kCalStationMode, nullptr},
      {5.5f, kJigNoCalMode, nullptr},
      {Above(5.5f), kCalStationMode, "Vs too high: 5.500"},
      {Above(5.5f), kJigNoCalMode, "Vs too high: 5.500"},
      // A reading that is no number is no supply: the first rule, too low.
      {NAN, kCalStationMode, "Vs too low: nan"},
      {NAN, kJigNoCalMode, "Vs too low: nan"},
  };
  for (const VsCase& c : cases) {
    Station s(c.mode);
    const float vs = c.vs;
    s.analog().volts_override = [vs](int channel,
                                     const k4::InputConfig& config) -> std::optional<float> {
      if (channel != 6) return std::nullopt;
      // Channel 6 read single-ended is the supply; read any other way it gives 0.0402 V, which the
      // expected text divides by the jig's current scale to get Is.
      return config.negative == k4::kSingleEnded ? vs : 0.0402f;
    };
    VsAndCurrentTest(&s.ctx);
    SCOPED_TRACE(testing::Message() << c.vs << " mode " << std::hex << c.mode);
    if (c.failure) {
      EXPECT_EQ(s.ctx.EL, kStatusFatal);
      EXPECT_EQ(s.msg(), c.failure);
    } else {
      char expected[64];
      // Formatted from the same float the override returns, so rounding to three places matches
      // exactly.
      std::snprintf(expected, sizeof expected, "Vs: %.03fV, Is: %.03fA", vs,
                    0.0402f / static_cast<float>(s.ctx.jig_current_scale));
      EXPECT_EQ(s.ctx.EL, kStatusPassed);
      EXPECT_EQ(s.msg(), expected);
    }
  }
}

TEST(VsAndCurrent, SupplyFaultsAndCommunicationErrors) {
  Station low(kCalStationMode, WithFaults({"supply-volts=4.0"}));
  VsAndCurrentTest(&low.ctx);
  EXPECT_EQ(low.ctx.EL, kStatusFatal);
  // A 4.0 V fault may read just either side of 4 V, hence [34].
  EXPECT_TRUE(Matches(low.msg(), "Vs too low: [34]\\.[0-9]{3}")) << low.msg();

  Station high(kCalStationMode, WithFaults({"supply-volts=5.8"}));
  VsAndCurrentTest(&high.ctx);
  EXPECT_TRUE(Matches(high.msg(), "Vs too high: 5\\.[0-9]{3}")) << high.msg();

  for (int address : {40012, 12}) {
    Station s(kCalStationMode, WithFaults({ExceptionAt(address)}));
    EXPECT_EQ(VsAndCurrentTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)");
  }
}

// ---- Vmux ------------------------------------------------------------------------------

TEST(Vmux, NominalUnitPassesWithBothRails) {
  Station s(kCalStationMode);
  EXPECT_EQ(VmuxTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
  double plus = 0.0;
  double minus = 0.0;
  ASSERT_EQ(std::sscanf(s.ctx.Msg, "Vm+: %lfV, Vm-: %lfV", &plus, &minus), 2) << s.msg();
  // Each rail must be within 0.1 V of the virtual unit's true value.
  EXPECT_NEAR(plus, s.analog().truth.vm_plus, 0.1);
  EXPECT_NEAR(minus, s.analog().truth.vm_minus, 0.1);
}

TEST(Vmux, RailsPassAtTheirBoundsAndFailJustOutsideShowingBoth) {
  struct Case {
    float plus;
    float minus;
    bool passes;
  };
  // Vm+ must lie in 11..14 V and Vm- in -14..-11 V, ends included; each end is probed with the
  // next float outside, and NAN on either rail fails.
  const Case cases[] = {
      {14.0f, -12.0f, true},         {Above(14.0f), -12.0f, false}, {11.0f, -12.0f, true},
      {Below(11.0f), -12.0f, false}, {12.0f, -11.0f, true},         {12.0f, Above(-11.0f), false},
      {12.0f, -14.0f, true},         {12.0f, Below(-14.0f), false}, {NAN, -12.0f, false},
      {12.0f, NAN, false},
  };
  for (const Case& c : cases) {
    Station s(kCalStationMode);
    // A scale of 2 keeps the products exact.
    s.ctx.jig_vm_plus_scale = 2.0;
    s.ctx.jig_vm_minus_scale = 2.0;
    // The override returns half of each wanted rail, so multiplying by the scale of 2 gives back
    // c.plus and c.minus exactly.
    const float plus = c.plus / 2.0f;
    const float minus = c.minus / 2.0f;
    s.analog().volts_override = [plus, minus](int channel,
                                              const k4::InputConfig&) -> std::optional<float> {
      // Channel 13 carries Vm+ and channel 12 Vm-.
      if (channel == 13) return plus;
      if (channel == 12) return minus;
      return std::nullopt;
    };
    int32_t result = VmuxTest(&s.ctx);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Vm+: %.03fV, Vm-: %.03fV", c.plus, c.minus);
    // Both rails are shown whether the test passes or fails.
    EXPECT_EQ(s.msg(), expected);
    EXPECT_EQ(s.ctx.EL, c.passes ? kStatusPassed : kStatusFatal) << expected;
    EXPECT_EQ(result, c.passes ? 0 : 1);
  }
}

TEST(Vmux, RailFaultsAndCommunicationErrors) {
  // Each fault pushes one rail out of bounds; the message keeps its two-figure form.
  for (const char* fault : {"vm-plus=15.2", "vm-minus=-10.1"}) {
    Station s(kCalStationMode, WithFaults({fault}));
    EXPECT_EQ(VmuxTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_TRUE(Matches(s.msg(), "Vm\\+: -?[0-9.]+V, Vm-: -?[0-9.]+V")) << s.msg();
  }
  for (int address : {40024, 40026, 24, 26}) {
    Station s(kCalStationMode, WithFaults({ExceptionAt(address)}));
    EXPECT_EQ(VmuxTest(&s.ctx), 1);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)") << address;
  }
}

// ---- Temperature Sensor ----------------------------------------------------------------

TEST(TemperatureSensor, NominalUnitPassesOnBothStations) {
  Station final_station(kFinalStationMode);
  EXPECT_EQ(TemperatureSensorTest(&final_station.ctx), 0);
  EXPECT_EQ(final_station.ctx.EL, kStatusPassed);
  EXPECT_TRUE(Matches(final_station.msg(), "Tin: 29[0-9]\\.[0-9]{2}K")) << final_station.msg();
  // The final station's run leaves the analog refresh setting at 1.
  EXPECT_EQ(final_station.analog().refresh, 1);

  Station cal(kCalStationMode);
  EXPECT_EQ(TemperatureSensorTest(&cal.ctx), 0);
  EXPECT_EQ(cal.ctx.EL, kStatusPassed);
  EXPECT_TRUE(Matches(cal.msg(), "Tin: 29[0-9]\\.[0-9]{2}K, Tex: 29[0-9]\\.[0-9]{2}K"))
      << cal.msg();
}

TEST(TemperatureSensor, InternalLimitsDependOnTheStation) {
  struct Case {
    float tin;
    uint32_t mode;
    int32_t el;
    const char* msg_prefix;
  };
  // At the calibration station Tin must lie in 290..308 K or the test is fatal; at the final
  // station 280..315 K passes and anything outside only warns. NAN is outside every range.
  const Case cases[] = {
      {310.0f, kCalStationMode, kStatusFatal, "Int Temp: 310.00K, 290.00 to 308.00 required"},
      {310.0f, kFinalStationMode, kStatusPassed, "Tin: 310.00K"},
      {316.0f, kFinalStationMode, kStatusWarning, "Tin: 316.00K"},
      {316.0f, kCalStationMode, kStatusFatal, "Int Temp: 316.00K, 290.00 to 308.00 required"},
      {315.0f, kFinalStationMode, kStatusPassed, "Tin: 315.00K"},
      {280.0f, kFinalStationMode, kStatusPassed, "Tin: 280.00K"},
      {279.5f, kFinalStationMode, kStatusWarning, "Tin: 279.50K"},
      {308.0f, kCalStationMode, kStatusPassed, "Tin: 308.00K, Tex: "},
      {290.0f, kCalStationMode, kStatusPassed, "Tin: 290.00K, Tex: "},
      {289.9f, kCalStationMode, kStatusFatal, "Int Temp: 289.90K, 290.00 to 308.00 required"},
      // A sensor that answers no number is outside every range.
      {NAN, kCalStationMode, kStatusFatal, "Int Temp: nanK, 290.00 to 308.00 required"},
      {NAN, kFinalStationMode, kStatusWarning, "Tin: nanK"},
  };
  for (const Case& c : cases) {
    Station s(c.mode);
    s.analog().forced_kelvin = c.tin;
    // The function returns 0 in every case here; only EL tells fatal, warning and pass apart.
    EXPECT_EQ(TemperatureSensorTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, c.el) << c.tin;
    EXPECT_EQ(s.msg().rfind(c.msg_prefix, 0), 0u) << s.msg();
    if (c.el == kStatusPassed || c.el == kStatusWarning) {
      // At the final station a passing or warning message is exactly "Tin: ...K"; at the
      // calibration station a Tex part follows, so its length differs.
      EXPECT_EQ(s.msg().size() == std::string(c.msg_prefix).size(), c.mode == kFinalStationMode);
    }
  }
}

TEST(TemperatureSensor, ExternalSensorConversionAndLimits) {
  // 0.77 V is 77 degrees Fahrenheit: 298.15 K.
  Station s(kCalStationMode);
  s.analog().forced_kelvin = 300.0f;
  // Channel 5 carries the external sensor: 0.77 V is 77 °F, and (77 − 32) × 5/9 + 273.15 = 298.15
  // K.
  s.analog().volts_override = [](int channel, const k4::InputConfig&) -> std::optional<float> {
    return channel == 5 ? std::optional<float>(0.77f) : std::nullopt;
  };
  TemperatureSensorTest(&s.ctx);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "Tin: 300.00K, Tex: 298.15K");

  Station hot(kCalStationMode, WithFaults({"ext-temperature=312"}));
  TemperatureSensorTest(&hot.ctx);
  EXPECT_EQ(hot.ctx.EL, kStatusFatal);
  // 312 K may read as 311.xx or 312.xx, both above the 308 K limit.
  EXPECT_TRUE(Matches(hot.msg(), "Ext Temp: 31[12]\\.[0-9]{2}K, 290\\.00 to 308\\.00 required"))
      << hot.msg();

  // Outside a calibration station the external sensor is only reported.
  Station elsewhere(kJigNoCalMode, WithFaults({"ext-temperature=312"}));
  TemperatureSensorTest(&elsewhere.ctx);
  EXPECT_EQ(elsewhere.ctx.EL, kStatusPassed);
  // Only the start of Tex is checked, since its last digits depend on the device's error.
  EXPECT_NE(elsewhere.msg().find(", Tex: 31"), std::string::npos);
}

TEST(TemperatureSensor, AnExternalReadingThatIsNoNumberFailsOnlyAtTheCalibrationStation) {
  struct Case {
    uint32_t mode;
    int32_t el;
    const char* msg;
  };
  const Case cases[] = {
      {kCalStationMode, kStatusFatal, "Ext Temp: nanK, 290.00 to 308.00 required"},
      {kJigNoCalMode, kStatusPassed, "Tin: 300.00K, Tex: nanK"},
  };
  for (const Case& c : cases) {
    Station s(c.mode);
    s.analog().forced_kelvin = 300.0f;
    s.analog().volts_override = [](int channel, const k4::InputConfig&) -> std::optional<float> {
      return channel == 5 ? std::optional<float>(NAN) : std::nullopt;
    };
    EXPECT_EQ(TemperatureSensorTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, c.el) << s.msg();
    EXPECT_EQ(s.msg(), c.msg);
  }
}

TEST(TemperatureSensor, ACalibrationModeWithoutJigJudgesOnlyWhatItRead) {
  // Without the jig no external reading is taken, so only Tin appears and 300 K passes.
  Station s(kModeCalibrationStation | kModeJigGroup);
  s.analog().forced_kelvin = 300.0f;
  TemperatureSensorTest(&s.ctx);
  EXPECT_EQ(s.ctx.EL, kStatusPassed);
  EXPECT_EQ(s.msg(), "Tin: 300.00K");
}

TEST(TemperatureSensor, FaultsAndCommunicationErrors) {
  Station hot(kCalStationMode, WithFaults({"int-temperature=312"}));
  TemperatureSensorTest(&hot.ctx);
  EXPECT_EQ(hot.ctx.EL, kStatusFatal);
  EXPECT_EQ(hot.msg().rfind("Int Temp: 31", 0), 0u) << hot.msg();

  for (int address : {40028, 60052, 40010, 10}) {
    Station s(kCalStationMode, WithFaults({ExceptionAt(address)}));
    EXPECT_EQ(TemperatureSensorTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)") << address;
  }
}

// ---- AIn Noise -------------------------------------------------------------------------

TEST(AinNoise, NominalUnitsPassWithFourOrSixFigures) {
  // The default profile gives six noise figures and six console steps; the plain K4 gives four of
  // each.
  for (uint64_t seed : {1u, 2u, 3u}) {
    Station pro(kFinalStationMode, {.seed = seed});
    EXPECT_EQ(AinNoiseTest(&pro.ctx), 0);
    EXPECT_EQ(pro.ctx.EL, kStatusPassed) << pro.msg();
    EXPECT_TRUE(Matches(pro.msg(),
                        "Noise: [0-9]+\\.[0-9],[0-9]+\\.[0-9],[0-9]\\.[0-9]{2},[0-9]+\\.[0-9]{2},"
                        "[0-9]\\.[0-9]{2},[0-9]+\\.[0-9]{2}"))
        << pro.msg();
    // The console must match exactly, trailing space included.
    EXPECT_EQ(pro.console.Text(), "Noise Step: 1 2 3 4 5 6 ");

    Station plain(kCalStationMode, {.profile = k4::Model::kK4, .seed = seed});
    EXPECT_EQ(AinNoiseTest(&plain.ctx), 0);
    EXPECT_EQ(plain.ctx.EL, kStatusPassed) << plain.msg();
    EXPECT_TRUE(Matches(plain.msg(),
                        "Noise: [0-9]+\\.[0-9],[0-9]+\\.[0-9],[0-9]\\.[0-9]{2},[0-9]+\\.[0-9]{2}"))
        << plain.msg();
    // No trailing space after 4 for the plain model, unlike the six-step run above.
    EXPECT_EQ(plain.console.Text(), "Noise Step: 1 2 3 4");
  }
}

// One noise edge: where the spread is injected (range and setting), the spread in raw counts,
// whether it should pass, and the figure it shows in Msg.
struct NoiseEdge {
  int range;
  uint16_t a;
  uint32_t spread;
  bool passes;
  const char* figure;  // as it appears in Msg
};

TEST(AinNoise, SpreadsAtTheLimitPassAndOneCountMoreFails) {
  // On range 0 the limits are 3072 counts at setting 1, 307 at 8 and 94 at 12; each is tried at
  // the limit and one count above, and both show the same rounded figure.
  const NoiseEdge cases[] = {
      {0, 1, 3072, true, "12.0,"}, {0, 1, 3073, false, "12.0,"}, {0, 8, 307, true, "1.20,"},
      {0, 8, 308, false, "1.20,"}, {0, 12, 94, true, ",0.37,"},  {0, 12, 95, false, ",0.37,"},
  };
  for (const NoiseEdge& c : cases) {
    Station s(kFinalStationMode);
    // Shared counter that alternates readings between base and base + spread, so the samples
    // spread by exactly c.spread.
    auto toggle = std::make_shared<uint32_t>(0);
    s.analog().raw_override =
        [c, toggle](int channel, const k4::InputConfig& config) -> std::optional<uint32_t> {
      if (channel != 15) return std::nullopt;
      uint32_t base = 0x82F200;
      // Every other range and setting reads a constant base, with no noise.
      if (config.range != c.range || config.resolution != c.a) return base;
      return base + ((*toggle)++ % 2 ? c.spread : 0u);
    };
    EXPECT_EQ(AinNoiseTest(&s.ctx), 0);
    SCOPED_TRACE(c.spread);
    EXPECT_EQ(s.ctx.EL, c.passes ? kStatusPassed : kStatusFatal) << s.msg();
    EXPECT_NE(s.msg().find(c.figure), std::string::npos) << s.msg();
    // Only the last attempt's figures stay; a failing unit is tried three times.
    EXPECT_EQ(s.msg().rfind("Noise: ", 0), 0u);
    // Searching from position 1 shows "Noise: " appears only at the start, so figures from failed
    // attempts are not appended.
    EXPECT_EQ(s.msg().find("Noise: ", 1), std::string::npos);
    const char* console = c.passes ? "Noise Step: 1 2 3 4 5 6 "
                                   : "Noise Step: 1 2 3 4 5 6  1 2 3 4 5 6  1 2 3 4 5 6 ";
    EXPECT_EQ(s.console.Text(), console);
  }
}

TEST(AinNoise, ANoisyUnitIsTriedUpToThreeTimes) {
  struct Case {
    const char* fault;
    int32_t el;
    int attempts;
  };
  // With =1 and =2 the unit passes on its second and third attempt; without a number it never
  // passes, and the third failure is fatal.
  const Case cases[] = {{"ain-noise=1", kStatusPassed, 2},
                        {"ain-noise=2", kStatusPassed, 3},
                        {"ain-noise", kStatusFatal, 3}};
  for (const Case& c : cases) {
    Station s(kFinalStationMode, WithFaults({c.fault}));
    EXPECT_EQ(AinNoiseTest(&s.ctx), 0);
    EXPECT_EQ(s.ctx.EL, c.el) << c.fault << " " << s.msg();
    std::string console = "Noise Step:";
    // Each attempt writes " 1 2 3 4 5 6 " after the heading, so two attempts give "Noise Step: 1 2
    // 3 4 5 6  1 2 3 4 5 6 ".
    for (int i = 0; i < c.attempts; ++i) console += " 1 2 3 4 5 6 ";
    EXPECT_EQ(s.console.Text(), console) << c.fault;
    EXPECT_EQ(s.msg().find("Noise: ", 1), std::string::npos);
  }
}

TEST(AinNoise, CommunicationErrorsEndAtOnce) {
  for (int address : {50030, 40030, 41515}) {
    Station s(kFinalStationMode, WithFaults({ExceptionAt(address)}));
    EXPECT_EQ(AinNoiseTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)");
    // The run stops within its first step, with no retry after a communication error.
    EXPECT_EQ(s.console.Text(), "Noise Step: 1");
  }
}

// ---- DAC Test --------------------------------------------------------------------------

TEST(DacTest, NominalUnitPassesAndLeavesTheSecondPhaseCodes) {
  Station s(kCalStationMode);
  EXPECT_EQ(DacTest(&s.ctx), 0);
  EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
  EXPECT_EQ(s.msg(), "All tests passed.");
  // The second phase leaves DAC0 at 0xC000 and DAC1 at 0x2000, the reverse of the first.
  EXPECT_EQ(s.analog().dac_code[0], 0xC000u);
  EXPECT_EQ(s.analog().dac_code[1], 0x2000u);
}

TEST(DacTest, AveragesPassAtTheBoundsAndTheFirstFailureIsTheOneReported) {
  struct Case {
    int check;  // 0: DAC0 at 0x2000, 1: DAC1 at 0xC000, 2: DAC0 at 0xC000, 3: DAC1 at 0x2000
    float value;
    const char* failure;
  };
  // Low-code averages must lie in 0.5..0.75 V and high-code averages in 3.625..3.875 V, ends
  // included.
  const Case cases[] = {
      {0, 0.75f, nullptr},
      {0, 0.5f, nullptr},
      {0, Above(0.75f), "DAC0 0x2000 Error: 0.750, "},
      {0, Below(0.5f), "DAC0 0x2000 Error: 0.500, "},
      {1, 3.625f, nullptr},
      {1, 3.875f, nullptr},
      {1, Below(3.625f), "DAC1 0xC000 Error: 3.625, "},
      {2, Above(3.875f), "DAC0 0xC000 Error: 3.875, "},
      {2, 3.625f, nullptr},
      {3, Above(0.75f), "DAC1 0x2000 Error: 0.750, "},
      {3, 0.5f, nullptr},
      // An average that is no number is outside its bounds.
      {0, NAN, "DAC0 0x2000 Error: nan, "},
      {1, NAN, "DAC1 0xC000 Error: nan, "},
      {3, NAN, "DAC1 0x2000 Error: nan, "},
  };
  for (const Case& c : cases) {
    Station s(kCalStationMode);
    k4::AnalogFrontEnd* fe = &s.analog();
    const Case test_case = c;
    s.analog().volts_override = [fe, test_case](int channel,
                                                const k4::InputConfig&) -> std::optional<float> {
      // Channels 0 and 1 read DAC0 and DAC1 back.
      if (channel > 1) return std::nullopt;
      bool low_code = fe->dac_code[channel] == 0x2000;
      // The code the DAC holds at the time of the reading tells which of the four checks it
      // belongs to.
      int check = channel == 0 ? (low_code ? 0 : 2) : (low_code ? 3 : 1);
      if (check == test_case.check) return test_case.value;
      // Every reading outside the check under test sits mid-window, 0.625 V or 3.75 V.
      return low_code ? 0.625f : 3.75f;
    };
    // A failing average still returns 0; EL carries the verdict.
    EXPECT_EQ(DacTest(&s.ctx), 0);
    if (c.failure) {
      EXPECT_EQ(s.ctx.EL, kStatusFatal);
      EXPECT_EQ(s.msg(), c.failure);
    } else {
      EXPECT_EQ(s.ctx.EL, kStatusPassed) << s.msg();
      EXPECT_EQ(s.msg(), "All tests passed.");
    }
  }

  // Both outputs off: only DAC0's first check is named.
  Station both(kCalStationMode, WithFaults({"dac-error=0.5", "dac1-error=-1.0"}));
  DacTest(&both.ctx);
  EXPECT_EQ(both.ctx.EL, kStatusFatal);
  EXPECT_TRUE(Matches(both.msg(), "DAC0 0x2000 Error: 1\\.[0-9]{3}, ")) << both.msg();
  // With DAC0 right, the first failure is DAC1's high-code check, the second check run.
  Station one(kCalStationMode, WithFaults({"dac1-error=-1.0"}));
  DacTest(&one.ctx);
  EXPECT_TRUE(Matches(one.msg(), "DAC1 0xC000 Error: 2\\.[0-9]{3}, ")) << one.msg();
}

TEST(DacTest, CommunicationErrors) {
  for (int address : {40000, 40002, 0, 2}) {
    Station s(kCalStationMode, WithFaults({ExceptionAt(address)}));
    EXPECT_EQ(DacTest(&s.ctx), 1);
    EXPECT_EQ(s.ctx.EL, kStatusFatal);
    EXPECT_EQ(s.msg(), "Comm Error: (2222)") << address;
  }
}

// ---- Both stations ---------------------------------------------------------------------

TEST(AnalogStations, ANominalUnitPassesEveryAnalogTestOfItsStation) {
  // One station per model runs all six analog tests on the same unit in turn; EL is reset before
  // each, so a test that sets nothing fails.
  for (k4::Model model : {k4::Model::kK4Pro, k4::Model::kK4}) {
    Station cal(kCalStationMode, {.profile = model, .seed = 9});
    for (TestFunction test : {SelfDiagnosticTest, VsAndCurrentTest, VmuxTest, TemperatureSensorTest,
                              DacTest, AinNoiseTest}) {
      cal.ctx.EL = kStatusFatal;
      test(&cal.ctx);
      EXPECT_EQ(cal.ctx.EL, kStatusPassed) << cal.msg();
    }
    // The final station, set up with the no-jig fault, runs only the two tests that work without
    // the jig.
    Station final_station(kFinalStationMode, {.profile = model, .seed = 9, .faults = {"no-jig"}});
    for (TestFunction test : {TemperatureSensorTest, AinNoiseTest}) {
      final_station.ctx.EL = kStatusFatal;
      test(&final_station.ctx);
      EXPECT_EQ(final_station.ctx.EL, kStatusPassed) << final_station.msg();
    }
  }
}

}  // namespace
}  // namespace provar
