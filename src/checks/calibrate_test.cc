// "Calibrate": measures the input gains of both conversion paths against the HP34401A, the two
// current sources, the two DACs and the input bias current, judges the 41 constants with the
// constant table and writes them into the calibration flash region.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/text.h"
#include "src/checks/calibration_measure.h"
#include "src/checks/calibration_state.h"
#include "src/checks/test_functions.h"
#include "src/device/flash.h"
#include "src/device/register_ops.h"
#include "src/instruments/meter.h"

namespace provar {
namespace {

constexpr int kGainCount = 4;
constexpr int kMeterReadingsPerPoint = 8;  // two triggers of four
constexpr int kHsReadingsPerPoint = 256;
constexpr int kHrReadingsPerPoint = 16;
constexpr int kMostMeterReadings = 32;
constexpr int kMostHsReadings = 1024;
constexpr double kMeterVoltsLimit = 10.0;

// Measuring step results besides 0, kStepMeterFailure and device codes.
constexpr int32_t kStepImplausible = 5;
constexpr int32_t kStepTooManyReadings = 6;

constexpr uint16_t kHsResolution = 8;
constexpr uint16_t kHrResolution = 12;
constexpr uint16_t kSingleEnded = 199;

struct GainSettings {
  int range_index;
  int32_t value_c;
  double positive_volts;
  double negative_volts;
  double noise_limit;  // volts of meter spread
};

constexpr GainSettings kGainSettings[kGainCount] = {
    {0, 100, 8.0, -8.0, 0.001},
    {1, 200, 0.8, -0.8, 0.0005},
    {2, 500, 1.76, -1.76, 0.00005},
    {3, 1000, 0.176, -0.176, 0.00005},
};

struct StepRecord {
  int range_index = 0;
  int32_t value_c = 0;
  double positive_volts = 0.0;
  double negative_volts = 0.0;
  bool low_range = false;  // attenuated source: register 2005 low
  bool hr = false;
  int meter_readings = 0;
  int hs_readings = 0;
  int hr_readings = 0;
  double hs_pslope = 0.0;
  double hs_nslope = 0.0;
  double hs_center = 0.0;
  double hs_offset = 0.0;
  double hr_pslope = 0.0;
  double hr_nslope = 0.0;
  double hr_center = 0.0;
  double hr_offset = 0.0;
  double meter_noise = 0.0;
  // Code of the device operation that ended the step, 0 when none failed. Kept apart from the
  // step's result: a device may answer with any code, including the step's own 1, 5 and 6.
  int32_t device_code = 0;
};

// volts / counts, 0 when the counts did not move (a stuck input): the constant rule then
// rejects the slope instead of an infinity reaching the constant set.
double Slope(double volts, double counts) { return counts != 0.0 ? volts / counts : 0.0; }

// Mean of `count` raw readings of one register, in counts (raw / 256). `pause_ms` before each.
int32_t MeanCounts(int32_t handle, int32_t channel, int count, uint32_t pause_ms, double* counts) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    if (pause_ms) clock::SleepMs(pause_ms);
    uint32_t raw = 0;
    int32_t code = ReadRawInput(handle, channel, &raw);
    if (code != 0) return code;
    sum += raw;
  }
  *counts = sum / count / 256.0;
  return 0;
}

// One reading of half the point's values into `values`; kStepMeterFailure when the meter failed
// or showed a value no calibration source can produce.
int32_t MeterHalf(Meter* meter, double* values) {
  if (TakeMeterReading(meter, values) != 0) return kStepMeterFailure;
  for (int i = 0; i < meter->SampleCount(); ++i) {
    if (values[i] > kMeterVoltsLimit || values[i] < -kMeterVoltsLimit) return kStepMeterFailure;
  }
  return 0;
}

// Ends a measuring step on a failed device operation.
int32_t DeviceFailed(StepRecord* step, int32_t code) {
  step->device_code = code;
  return code;
}

// The measuring step of one gain: positive source, negative source and zero, each read by the
// meter and by the device (HS, and HR on the Pro). Every device operation is checked: one that
// failed (a dropped link comes back on the next use) would leave the source, the switch or an
// input other than the step assumes, and its constants wrong without a trace.
int32_t MeasureGain(Meter* meter, int32_t handle, StepRecord* step) {
  step->device_code = 0;
  if (step->meter_readings > kMostMeterReadings || step->hs_readings > kMostHsReadings) {
    return kStepTooManyReadings;
  }
  const int half = step->meter_readings / 2;
  uint16_t range_code = 0;
  int32_t code = StartMeasuringStep(meter, handle, step->range_index, step->low_range, half,
                                    &range_code, nullptr);
  if (code != 0) return DeviceFailed(step, code);

  double hs_counts[3] = {};
  double hr_counts[3] = {};
  double meter_mean[3] = {};
  double meter_spread[3] = {};
  double values[kMostMeterReadings] = {};
  for (int p = 0; p < 3; ++p) {
    const bool sourced = p < 2;
    const int32_t channel = sourced ? kSourceChannel : kGroundChannel;
    if (sourced) {
      code = WriteFloat(handle, kRegCalSourceLevel,
                        static_cast<float>(p == 0 ? step->positive_volts : step->negative_volts));
      if (code != 0) return DeviceFailed(step, code);
      clock::SleepMs(500);
      if (MeterHalf(meter, values) != 0) return kStepMeterFailure;
    }
    code = ConfigureSourceInputs(handle, range_code, kHsResolution, step->value_c);
    if (code == 0) code = MeanCounts(handle, channel, step->hs_readings, 0, &hs_counts[p]);
    if (code == 0) code = ConfigureSourceInputs(handle, range_code, kHrResolution, step->value_c);
    if (code == 0 && step->hr) {
      code = MeanCounts(handle, channel, step->hr_readings, 10, &hr_counts[p]);
    }
    if (code != 0) return DeviceFailed(step, code);
    if (sourced && MeterHalf(meter, values + half) != 0) return kStepMeterFailure;
    clock::SleepMs(100);
    // The zero point has no meter reading of its own: the negative point's values stand.
    double sum = 0.0;
    double low = values[0];
    double high = values[0];
    for (int i = 0; i < step->meter_readings; ++i) {
      sum += values[i];
      if (values[i] < low) low = values[i];
      if (values[i] > high) high = values[i];
    }
    meter_mean[p] = sum / step->meter_readings;
    meter_spread[p] = high - low;
  }

  step->hs_center = hs_counts[2];
  step->hs_pslope = Slope(meter_mean[0], hs_counts[0] - hs_counts[2]);
  step->hs_nslope = Slope(meter_mean[1], hs_counts[2] - hs_counts[1]);
  step->hs_offset = step->hs_nslope * step->hs_center;
  // Without the HR path there is nothing to derive: its results stay zero.
  if (step->hr) {
    step->hr_center = hr_counts[2];
    step->hr_pslope = Slope(meter_mean[0], hr_counts[0] - hr_counts[2]);
    step->hr_nslope = Slope(meter_mean[1], hr_counts[2] - hr_counts[1]);
    step->hr_offset = step->hr_nslope * step->hr_center;
  }

  step->meter_noise = 0.0;
  for (double spread : meter_spread) {
    if (spread > step->meter_noise) step->meter_noise = spread;
  }
  if (step->meter_noise > 100.0) step->meter_noise = 0.1;

  // Slopes no healthy unit shows; the caller goes on regardless and the constant rule judges.
  if (step->low_range) {
    if (step->hr && step->hr_pslope < 3e-7) return kStepImplausible;
  } else if (step->hs_pslope < 3e-5) {
    return kStepImplausible;
  }
  if (step->range_index == 0 && step->hr &&
      (step->hr_pslope < 0.00028 || step->hr_pslope > 0.00035)) {
    return kStepImplausible;
  }
  return 0;
}

// Step 5: the four gain steps with the meter. 0, or 1 with EL and Msg set. A failed device
// operation ends them as a communication error, before its step's figures reach a constant.
// Slopes the step finds implausible go on: the constant rule judges them.
int32_t RunGainSteps(TestContext* ctx, Meter* meter, float* constants) {
  StepRecord step;
  step.hr = ctx->is_pro;
  step.meter_readings = kMeterReadingsPerPoint;
  step.hs_readings = kHsReadingsPerPoint;
  step.hr_readings = kHrReadingsPerPoint;
  for (int g = 0; g < kGainCount; ++g) {
    ConsolePrintf(" %i", g + 1);
    const GainSettings& settings = kGainSettings[g];
    step.range_index = settings.range_index;
    step.value_c = settings.value_c;
    step.positive_volts = settings.positive_volts;
    step.negative_volts = settings.negative_volts;
    step.low_range = g >= 2;
    const int32_t result = MeasureGain(meter, ctx->main_handle, &step);
    if (step.device_code != 0) {
      SetCommError(ctx, step.device_code);
      return 1;
    }
    if (result == kStepMeterFailure) {
      ctx->EL = kStatusFatal;
      SetMsg(ctx, "HP Communication Failure");
      return 1;
    }
    float* hs = constants + kConstHsFirst + 4 * g;
    hs[0] = static_cast<float>(step.hs_pslope);
    hs[1] = static_cast<float>(step.hs_nslope);
    hs[2] = static_cast<float>(step.hs_center);
    hs[3] = static_cast<float>(step.hs_offset);
    float* hr = constants + kConstHrFirst + 4 * g;
    hr[0] = static_cast<float>(step.hr_pslope);
    hr[1] = static_cast<float>(step.hr_nslope);
    hr[2] = static_cast<float>(step.hr_center);
    hr[3] = static_cast<float>(step.hr_offset);
    if (step.meter_noise > settings.noise_limit) {
      SetMsg(ctx, "HP Noise (mV): %0.03f, %0.03f HS Gain %i", step.meter_noise * 1000.0,
             settings.noise_limit * 1000.0, g);
      ctx->EL = kStatusFatal;
      return 1;
    }
  }
  return 0;
}

// Volts of a count figure on the 10 V HS range, with the constants just measured.
double Volts10(const float* constants, double counts) {
  return (counts - constants[kConstHsFirst + 2]) * constants[kConstHsFirst];
}

// Every read below is checked: a failed read's value must not reach a constant.
int32_t ReadMean(int32_t handle, int32_t channel, int count, double* counts) {
  return MeanCounts(handle, channel, count, 0, counts);
}

// Step 7: the current sources into the jig's reference resistors.
int32_t MeasureCurrentSources(TestContext* ctx, float* constants) {
  const int32_t h = ctx->main_handle;
  double unused = 0.0;
  int32_t code = ConfigureAnalogInput(h, 10, 1, kHsResolution, kSingleEnded, 5000);
  if (code == 0) code = ConfigureAnalogInput(h, 4, 1, kHsResolution, kSingleEnded, 100);
  if (code == 0) code = ReadMean(h, 10, 1, &unused);
  if (code != 0) return code;
  clock::SleepMs(500);
  double counts10 = 0.0;
  code = ReadMean(h, 10, 16, &counts10);
  if (code == 0) code = ReadMean(h, 4, 1, &unused);
  if (code == 0) code = ReadMean(h, 4, 128, &unused);
  if (code != 0) return code;
  constants[kConstIs10ua] =
      static_cast<float>((counts10 - constants[kConstHsFirst + 6]) * constants[kConstHsFirst + 4] /
                         ctx->ref_resistance_10ua);

  code = ConfigureAnalogInput(h, 11, 0, kHsResolution, kSingleEnded, 2000);
  if (code == 0) code = ConfigureAnalogInput(h, 4, 0, kHsResolution, kSingleEnded, 100);
  if (code == 0) code = ReadMean(h, 11, 1, &unused);
  double counts200 = 0.0;
  if (code == 0) code = ReadMean(h, 11, 128, &counts200);
  if (code == 0) code = ReadMean(h, 4, 1, &unused);
  if (code == 0) code = ReadMean(h, 4, 128, &unused);
  if (code != 0) return code;
  constants[kConstIs200ua] =
      static_cast<float>((counts200 - constants[kConstHsFirst + 2]) * constants[kConstHsFirst] /
                         ctx->ref_resistance_200ua);
  return 0;
}

// 128 rounds of one reading of each DAC's loopback input; mean counts of both.
int32_t ReadDacRounds(int32_t handle, double* counts0, double* counts1) {
  double sum0 = 0.0;
  double sum1 = 0.0;
  for (int round = 0; round < 128; ++round) {
    uint32_t raw0 = 0;
    uint32_t raw1 = 0;
    int32_t code = ReadRawInput(handle, 0, &raw0);
    if (code == 0) code = ReadRawInput(handle, 1, &raw1);
    if (code != 0) return code;
    sum0 += raw0;
    sum1 += raw1;
  }
  *counts0 = sum0 / 128.0 / 256.0;
  *counts1 = sum1 / 128.0 / 256.0;
  return 0;
}

// Step 8: both DACs at a low and a high code, read back through their loopback inputs.
int32_t MeasureDacs(TestContext* ctx, float* constants) {
  constexpr uint32_t kLowCode = 1310;
  constexpr uint32_t kHighCode = 58982;
  constexpr double kCodeSpan = kHighCode - kLowCode;
  const int32_t h = ctx->main_handle;
  int32_t code = ConfigureAnalogInput(h, 0, 0, kHsResolution, kSingleEnded, 200);
  if (code == 0) code = ConfigureAnalogInput(h, 1, 0, kHsResolution, kSingleEnded, 200);
  if (code != 0) return code;
  double dac0_low = 0.0;
  double dac1_high = 0.0;
  double dac0_high = 0.0;
  double dac1_low = 0.0;
  // A code write that failed would leave the output at its last code: checked like the reads.
  code = WriteU32(h, 51000, kLowCode);
  if (code == 0) code = WriteU32(h, 51002, kHighCode);
  if (code == 0) code = ReadDacRounds(h, &dac0_low, &dac1_high);
  if (code == 0) code = WriteU32(h, 51000, kHighCode);
  if (code == 0) code = WriteU32(h, 51002, kLowCode);
  if (code == 0) code = ReadDacRounds(h, &dac0_high, &dac1_low);
  if (code != 0) return code;

  const double v0_low = Volts10(constants, dac0_low);
  const double v0_high = Volts10(constants, dac0_high);
  const double v1_low = Volts10(constants, dac1_low);
  const double v1_high = Volts10(constants, dac1_high);
  const double slope0 = Slope(kCodeSpan, v0_high - v0_low);
  const double slope1 = Slope(kCodeSpan, v1_high - v1_low);
  constants[kConstDac0Slope] = static_cast<float>(slope0);
  constants[kConstDac0Offset] = static_cast<float>(kLowCode - slope0 * v0_low);
  constants[kConstDac1Slope] = static_cast<float>(slope1);
  constants[kConstDac1Offset] = static_cast<float>(kLowCode - slope1 * v1_low);
  return 0;
}

// Step 9: the input bias current through the jig's shunt on AIN4.
int32_t MeasureBias(TestContext* ctx, float* constants) {
  const int32_t h = ctx->main_handle;
  int32_t code = 0;
  for (int32_t channel : {4, 2, 15}) {
    if (code == 0) code = ConfigureAnalogInput(h, channel, 3, kHsResolution, kSingleEnded, 5000);
  }
  if (code != 0) return code;
  double sum4 = 0.0;
  double sum2 = 0.0;
  double sum15 = 0.0;
  for (int round = 0; round < 128; ++round) {
    uint32_t raw = 0;
    code = ReadRawInput(h, 4, &raw);  // the first one settles the input
    if (code == 0) code = ReadRawInput(h, 4, &raw);
    if (code != 0) return code;
    sum4 += raw;
    code = ReadRawInput(h, 2, &raw);
    if (code != 0) return code;
    sum2 += raw;
    code = ReadRawInput(h, 15, &raw);
    if (code != 0) return code;
    sum15 += raw;
  }
  const double slope = constants[kConstHsFirst + 12];
  const double center = constants[kConstHsFirst + 14];
  const double binary = sum4 / 128.0 / 256.0;
  ConsolePrintf("\r\nbias:\r\n Binary:%e\r\n", binary);
  ConsolePrintf(" Cal S:%e, C:%e\r\n", slope, center);
  const double volts = (binary - center) * slope;
  ConsolePrintf(" Volts:%e\r\n", volts);
  const double v2 = (sum2 / 128.0 / 256.0 - center) * slope;
  const double v15 = (sum15 / 128.0 / 256.0 - center) * slope;
  ConsolePrintf(" Shunt:%e\r\n", ctx->bias_shunt_resistance);
  constants[kConstIBias] = static_cast<float>((volts - (v2 - v15)) / ctx->bias_shunt_resistance);
  ConsolePrintf(" Bias:%e\r\n", static_cast<double>(constants[kConstIBias]));
  return 0;
}

}  // namespace

int32_t CalibrateTest(TestContext* ctx) {
  CalibrationRecord& run = RunCalibration();
  float* constants = run.constants;
  uint8_t image[kCalibrationImageSize] = {};

  Meter meter;
  if (meter.Connect() != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "HP34401A not found");
    return 1;
  }
  // Longer texts are cut to the fields' 63 characters.
  meter.CopyIdentification(run.meter_name, sizeof run.meter_name);
  meter.CopyCalibrationString(run.meter_serial, sizeof run.meter_serial);

  ctx->EL = kStatusPassed;
  ConsolePrintf("Cal Step:");
  std::memset(ctx->Msg, 0, sizeof ctx->Msg);
  int32_t failed = RunGainSteps(ctx, &meter, constants);
  // Back to front-panel control on every exit: a meter left in remote mode with its port held
  // stops the next run at this station.
  meter.Release();
  if (failed) return 1;

  int32_t code = 0;
  ConsolePrintf(" 5");
  code = MeasureCurrentSources(ctx, constants);
  if (code == 0) {
    ConsolePrintf(" 6");
    code = MeasureDacs(ctx, constants);
  }
  if (code == 0) {
    ConsolePrintf(" 7");
    code = MeasureBias(ctx, constants);
  }
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  constants[kConstTempSlope] = static_cast<float>(kCalibrationConstants[kConstTempSlope].nominal);
  constants[kConstTempOffset] = static_cast<float>(kCalibrationConstants[kConstTempOffset].nominal);

  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    if (!ConstantIsJudged(j, ctx->is_pro)) continue;
    const double value = constants[j];
    if (ConstantFails(j, value)) {
      ctx->EL = kStatusFatal;
      SetMsg(ctx, "Cal Failed: ");
      AppendMsg(ctx, "%s", kCalibrationConstants[j].name);
      AppendMsg(ctx, " %.06e, ", value);
      AppendMsg(ctx, "%.06e, ", kCalibrationConstants[j].nominal);
      return 1;
    }
    PutImageWord(constants[j], image + 4 * j);
  }

  code = FlashUpdate(ctx->main_handle, kKeyCalibration, kCalibrationImageAddress,
                     kCalibrationImageSize, image);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  SetMsg(ctx, "Cal Constants Written");
  text::Copy(run.cal_result, sizeof run.cal_result, ctx->Msg);
  return 0;
}

}  // namespace provar
