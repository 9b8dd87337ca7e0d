// Analog front-end tests: self diagnostic with the source gain check, supply voltage and
// current, multiplexer rails, temperatures, input noise and the DAC loopback.
#include <cstdint>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/checks/calibration_measure.h"
#include "src/checks/test_functions.h"
#include "src/device/feedback.h"
#include "src/device/register_ops.h"

namespace provar {
namespace {

// Register addresses the tests read or write directly.
constexpr int32_t kRegDiagnosticCode = 60090;
constexpr int32_t kRegInternalTemp = 60052;
constexpr int32_t kRegDac0Code = 51000;
constexpr int32_t kRegDac1Code = 51002;

// The one diagnostic value that gets its own message instead of the generic diagnostic code text.
constexpr int32_t kMainOscFailure = 2950;

// Reads one 16-bit register in a feedback transaction.
int32_t ReadU16(int32_t handle, int32_t address, uint16_t* value) {
  FeedbackOp op;
  MakeReadOp(&op, address, 1, kTypeU16);
  int32_t code = FeedbackTransaction(handle, 1, &op);
  // The output is written only on success, so a failed transaction leaves the caller's preset
  // value in place.
  if (code == 0) *value = op.u16[0];
  return code;
}

// ---- Self Diagnostic -------------------------------------------------------------------

constexpr int32_t kGainChannel = 8;
// The window is 0xC00000 plus or minus 0x1000 raw; both bounds count as inside.
constexpr uint32_t kWindowLow = 0xBFF000;
constexpr uint32_t kWindowHigh = 0xC01000;
// Level change per adjustment; 1000 steps of 0.0003 give the 0.3 V travel noted below.
constexpr float kSourceStep = 0.0003f;
// Largest allowed distance, in either direction, between a step's reading and its expected raw
// value.
constexpr int32_t kGainTolerance = 0x80000;
// A healthy source lands in its window within a few dozen steps; this many steps move the
// level by 0.3 V, far beyond the travel any unit within its calibration tolerances needs.
constexpr int kMaxSourceSteps = 1000;

// One range read after the source has settled: the raw value it should show, and the message
// prefix used on failure, which is followed by the reading in hex.
struct GainStep {
  int32_t range_code;
  uint32_t expected;
  const char* text;
};

// The round number for messages, the range used while adjusting the source, the value written
// through WriteRegister2005 first, the level the search starts from, and three ranges checked in
// order.
struct GainRound {
  int round;
  int32_t adjust_range_code;
  uint16_t switch_value;
  float start_level;
  GainStep steps[3];
};

// Round 1 settles the source on range 1 with switch value 1 from 0.5; round 2 settles it on range
// 2 with switch value 0 from 1.12.
constexpr GainRound kGainRounds[] = {
    {1,
     1,
     1,
     0.5f,
     {{0, 0x891C40, "Gain error, Round 1, 10V, "},
      {1, 0xC03300, "Gain error, Round 1, 1V, "},
      {2, 0xFFFF00, "Gain error, Round 1, 0.1V, "}}},
    {2,
     2,
     0,
     1.12f,
     {{1, 0x891700, "Gain error, Round 2, 1V, "},
      {2, 0xC00B80, "Gain error, Round 2, 0.1V, "},
      {3, 0xFFFF00, "Gain error, Round 2, 0.01V, "}}},
};

int32_t ConfigureGainInput(int32_t handle, int32_t range_code) {
  return ConfigureAnalogInput(handle, kGainChannel, range_code, 8, 9, 100);
}

// Brings the self-test source into the raw window around 0xC00000 on input 8. Returns a
// device code; *settled tells whether the window was reached within the step bound, and
// *raw holds the last reading.
int32_t AdjustSource(int32_t handle, float start_level, bool* settled, uint32_t* raw) {
  float level = start_level;
  *settled = false;
  // Each step writes the level, waits 20 ms and reads input 8. A reading of 0xC02000 is above
  // 0xC01000, so the level drops by 0.0003. Running out of steps also returns 0, with *settled
  // false, so callers must check both results.
  for (int step = 0; step < kMaxSourceSteps; ++step) {
    int32_t code = WriteFloat(handle, kRegCalSourceLevel, level);
    if (code != 0) return code;
    clock::SleepMs(20);
    code = ReadRawInput(handle, kGainChannel, raw);
    if (code != 0) return code;
    if (*raw > kWindowHigh) {
      level -= kSourceStep;
    } else if (*raw < kWindowLow) {
      level += kSourceStep;
    } else {
      *settled = true;
      return 0;
    }
  }
  return 0;
}

// Runs one round of the gain check; 0 when its three readings pass, else the test's outcome
// is already in EL and Msg.
int32_t RunGainRound(TestContext* ctx, const GainRound& round) {
  bool settled = false;
  uint32_t last_raw = 0;
  // Each call runs only while the previous one returned 0, so the first nonzero code is carried
  // forward.
  int32_t code = ConfigureGainInput(ctx->main_handle, round.adjust_range_code);
  if (code == 0) code = WriteRegister2005(ctx->main_handle, round.switch_value);
  if (code == 0) code = AdjustSource(ctx->main_handle, round.start_level, &settled, &last_raw);
  // A device error skips this check and the step loop, and is reported by SetCommError at the end.
  if (code == 0 && !settled) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Source adjust failed, Round %i, ", round.round);
    AppendMsg(ctx, " %X", last_raw);
    return 1;
  }
  for (const GainStep& step : round.steps) {
    if (code != 0) break;
    code = ConfigureGainInput(ctx->main_handle, step.range_code);
    uint32_t raw = 0;
    if (code == 0) code = ReadRawInput(ctx->main_handle, kGainChannel, &raw);
    if (code != 0) break;
    // Signed 32-bit difference, wrapping as the device's counts would.
    int32_t diff = static_cast<int32_t>(raw - step.expected);
    // Widening before negating gives a magnitude even for a difference of INT32_MIN. For example,
    // raw 0xC00000 against 0xC03300 gives 0x3300, well inside 0x80000.
    int64_t distance = diff < 0 ? -static_cast<int64_t>(diff) : diff;
    if (distance > kGainTolerance) {
      ctx->EL = kStatusFatal;
      SetMsg(ctx, "%s", step.text);
      AppendMsg(ctx, " %X", raw);
      return 1;
    }
  }
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  return 0;
}

// ---- AIn Noise -------------------------------------------------------------------------

struct NoiseStep {
  const char* progress;
  int32_t range_code;
  uint16_t value_a;
  int samples;
  double limit;
  const char* format;
  bool pro_only;
};

// Steps 5 and 6 are skipped on units that are not a Pro; the formats carry the commas that
// separate the figures in Msg.
constexpr NoiseStep kNoiseSteps[] = {
    {" 1", 0, 1, 128, 12.0, "%.01f,", false}, {" 2", 3, 1, 128, 110.0, "%.01f,", false},
    {" 3", 0, 8, 128, 1.2, "%.02f,", false},  {" 4", 3, 8, 128, 18.0, "%.02f", false},
    {" 5", 0, 12, 16, 0.37, ",%.02f,", true}, {" 6 ", 3, 12, 16, 8.0, "%.02f", true},
};

constexpr int32_t kNoiseChannel = 15;
constexpr int kNoiseAttempts = 3;

// One attempt over the steps; returns a device code (the test then ends) or 0.
int32_t RunNoiseAttempt(TestContext* ctx) {
  // Each attempt resets EL and Msg, so only the last attempt's figures and verdict remain.
  ctx->EL = kStatusPassed;
  SetMsg(ctx, "Noise: ");
  for (const NoiseStep& step : kNoiseSteps) {
    if (step.pro_only && !ctx->is_pro) continue;
    ConsolePrintf("%s", step.progress);
    int32_t code = ConfigureAnalogInput(ctx->main_handle, kNoiseChannel, step.range_code,
                                        step.value_a, 199, 200);
    if (code != 0) return code;
    uint32_t largest = 0;
    uint32_t smallest = 0xFFFFFFFFu;
    for (int i = 0; i < step.samples; ++i) {
      uint32_t raw = 0;
      // The batch's status is that of its last read.
      code = ReadRawInput(ctx->main_handle, kNoiseChannel, &raw);
      if (raw > largest) largest = raw;
      if (raw < smallest) smallest = raw;
    }
    if (code != 0) return code;
    // This is the peak-to-peak spread in counts. A spread of 4096 raw gives 16.0, which is over
    // step 1's limit of 12.0.
    double noise = static_cast<double>(largest - smallest) / 256.0;
    // A step over its limit marks the attempt fatal but does not stop it, so every step's figure
    // is still appended.
    if (noise > step.limit) ctx->EL = kStatusFatal;
    AppendMsg(ctx, step.format, noise);
  }
  return 0;
}

// ---- DAC Test --------------------------------------------------------------------------

struct DacCheck {
  int output;  // 0 or 1: which loopback input's average is judged
  // Inclusive bounds, in volts, on the average of the chosen input.
  double low;
  double high;
  const char* text;
};

struct DacPhase {
  uint32_t dac0_code;
  uint32_t dac1_code;
  DacCheck checks[2];
};

// The second phase swaps the codes of the first, so each DAC is judged at both the low and the
// high code.
constexpr DacPhase kDacPhases[] = {
    {0x2000,
     0xC000,
     {{0, 0.5, 0.75, "DAC0 0x2000 Error: "}, {1, 3.625, 3.875, "DAC1 0xC000 Error: "}}},
    {0xC000,
     0x2000,
     {{0, 3.625, 3.875, "DAC0 0xC000 Error: "}, {1, 0.5, 0.75, "DAC1 0x2000 Error: "}}},
};

constexpr int kDacSamples = 16;

}  // namespace

// A nonzero diagnostic code is fatal. Otherwise the test passes on that alone, unless the station
// has the jig, in which case both gain rounds must also pass.
int32_t SelfDiagnosticTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  uint16_t diagnostic = 0;
  int32_t code = ReadU16(ctx->main_handle, kRegDiagnosticCode, &diagnostic);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  if (diagnostic != 0) {
    if (diagnostic == kMainOscFailure) {
      SetMsg(ctx, "Main OSC Failure.");
      AppendMsg(ctx, " (%i)", diagnostic);
    } else {
      SetMsg(ctx, "Diagnostic code:");
      AppendMsg(ctx, " %i", diagnostic);
    }
    ctx->EL = kStatusFatal;
    return 1;
  }
  SetMsg(ctx, "No problems detected.");
  if ((ctx->station_mode & kModeJig) == 0) return 0;

  for (const GainRound& round : kGainRounds) {
    if (RunGainRound(ctx, round) != 0) return 1;
  }
  // This leaves the value at 1 after round 2 has written 0; a failure here is reported as a
  // communication error.
  code = WriteRegister2005(ctx->main_handle, 1);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  return 0;
}

int32_t VsAndCurrentTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  if ((ctx->station_mode & kModeJig) == 0) {
    SetMsg(ctx, "Test Jig Required.");
    ctx->EL = kStatusFatal;
    return 1;
  }
  float vs = 0.0f;
  float sense = 0.0f;
  // Supply voltage and sense both come through input 6 with different settings, and each is read
  // from register 12.
  int32_t code = ConfigureAnalogInput(ctx->main_handle, 6, 0, 8, 199, 200);
  if (code == 0) code = ReadFloat(ctx->main_handle, 12, &vs);
  if (code == 0) code = ConfigureAnalogInput(ctx->main_handle, 6, 2, 8, 7, 200);
  if (code == 0) code = ReadFloat(ctx->main_handle, 12, &sense);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  // The current is the sensed value divided by the jig's current scale.
  float is = sense / static_cast<float>(ctx->jig_current_scale);

  const char* failure = nullptr;
  // The negated test makes a NaN reading count as too low.
  if (!(static_cast<double>(vs) >= 4.2)) {
    failure = "Vs too low: ";
  } else if (static_cast<double>(vs) < 4.7 && (ctx->station_mode & kModeCalibrationStation)) {
    failure = "Vs too low to Cal: ";
  } else if (vs > 5.5f) {
    failure = "Vs too high: ";
  }
  if (failure != nullptr) {
    SetMsg(ctx, "%s", failure);
    AppendMsg(ctx, "%.03f", vs);
    ctx->EL = kStatusFatal;
    return 1;
  }
  SetMsg(ctx, "Vs: %.03fV, ", vs);
  AppendMsg(ctx, "Is: %.03fA", is);
  return 0;
}

int32_t VmuxTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  float in12 = 0.0f;
  float in13 = 0.0f;
  int32_t code = ConfigureAnalogInput(ctx->main_handle, 12, 0, 8, 199, 200);
  if (code == 0) code = ConfigureAnalogInput(ctx->main_handle, 13, 0, 8, 199, 200);
  if (code == 0) code = ReadFloat(ctx->main_handle, 24, &in12);
  if (code == 0) code = ReadFloat(ctx->main_handle, 26, &in13);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  // Input 13 gives Vm+ and input 12 gives Vm-, each times its jig factor. The negated range tests
  // also fail a NaN reading, and both values are reported even when one fails.
  float vm_plus = in13 * static_cast<float>(ctx->jig_vm_plus_scale);
  float vm_minus = in12 * static_cast<float>(ctx->jig_vm_minus_scale);
  if (!(vm_plus >= 11.0f && vm_plus <= 14.0f)) ctx->EL = kStatusFatal;
  if (!(vm_minus >= -14.0f && vm_minus <= -11.0f)) ctx->EL = kStatusFatal;
  SetMsg(ctx, "Vm+: %.03fV, ", vm_plus);
  AppendMsg(ctx, "Vm-: %.03fV", vm_minus);
  return ctx->EL == kStatusPassed ? 0 : 1;
}

int32_t TemperatureSensorTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  WriteU16(ctx->main_handle, kRegAnalogRefresh, 1);
  float tin = 0.0f;
  int32_t code = ConfigureAnalogInput(ctx->main_handle, 14, 0, 8, 199, 1000);
  if (code == 0) code = ReadFloat(ctx->main_handle, kRegInternalTemp, &tin);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  SetMsg(ctx, "Tin: %.02fK", tin);

  bool have_tex = false;
  float tex = 0.0f;
  if (ctx->station_mode & kModeJig) {
    float v = 0.0f;
    code = ConfigureAnalogInput(ctx->main_handle, 5, 0, 8, 199, 1000);
    if (code == 0) code = ReadFloat(ctx->main_handle, 10, &v);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
    // The jig's sensor gives 10 mV per degree Fahrenheit.
    float celsius = (v * 100.0f - 32.0f) * 5.0f / 9.0f;
    tex = static_cast<float>(static_cast<double>(celsius) + 273.15);
    have_tex = true;
    AppendMsg(ctx, ", Tex: %.02fK", tex);
  }

  // At a calibration station, an internal temperature outside 290 to 308 K is fatal and replaces
  // Msg; the external reading is judged only when the internal one passes. Elsewhere, a reading
  // outside 280 to 315 K only warns, and the test returns 0 either way.
  if (ctx->station_mode & kModeCalibrationStation) {
    constexpr double kLow = 290.0;
    constexpr double kHigh = 308.0;
    if (!(tin >= kLow && tin <= kHigh)) {
      SetMsg(ctx, "Int Temp: %.02fK", tin);
      AppendMsg(ctx, ", %.02f to %.02f required", kLow, kHigh);
      ctx->EL = kStatusFatal;
    } else if (have_tex && !(tex >= kLow && tex <= kHigh)) {
      SetMsg(ctx, "Ext Temp: %.02fK", tex);
      AppendMsg(ctx, ", %.02f to %.02f required", kLow, kHigh);
      ctx->EL = kStatusFatal;
    }
  } else if (!(tin >= 280.0 && tin <= 315.0)) {
    ctx->EL = kStatusWarning;
  }
  return 0;
}

int32_t AinNoiseTest(TestContext* ctx) {
  ConsolePrintf("Noise Step:");
  // Up to three attempts run; the first one that passes returns at once, and a device code ends
  // the test as a communication error.
  for (int attempt = 0; attempt < kNoiseAttempts; ++attempt) {
    int32_t code = RunNoiseAttempt(ctx);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
    if (ctx->EL == kStatusPassed) return 0;
  }
  // After three failing attempts, the last attempt's fatal EL and its Msg stand, while the return
  // is still 0.
  return 0;
}

int32_t DacTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  int32_t code = ConfigureAnalogInput(ctx->main_handle, 0, 0, 8, 199, 200);
  if (code == 0) code = ConfigureAnalogInput(ctx->main_handle, 1, 0, 8, 199, 200);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  for (const DacPhase& phase : kDacPhases) {
    WriteU32(ctx->main_handle, kRegDac0Code, phase.dac0_code);
    WriteU32(ctx->main_handle, kRegDac1Code, phase.dac1_code);
    double sums[2] = {0.0, 0.0};
    for (int i = 0; i < kDacSamples; ++i) {
      for (int input = 0; input < 2; ++input) {
        float v = 0.0f;
        // Input n is read from register 2n.
        code = ReadFloat(ctx->main_handle, 2 * input, &v);
        if (code != 0) {
          SetCommError(ctx, code);
          return 1;
        }
        sums[input] += v;
      }
    }
    for (const DacCheck& check : phase.checks) {
      // The first check outside its bounds sets Msg and returns 0 with EL fatal, which skips the
      // remaining checks and phases.
      double average = sums[check.output] / kDacSamples;
      if (!(average >= check.low && average <= check.high)) {
        SetMsg(ctx, "%s", check.text);
        AppendMsg(ctx, "%.03f, ", average);
        ctx->EL = kStatusFatal;
        return 0;
      }
    }
  }
  // This message is reached only when every check in both phases passed.
  SetMsg(ctx, "All tests passed.");
  return 0;
}

}  // namespace provar
