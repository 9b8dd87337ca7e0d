// "Check Calibration" (the constants in flash against the constant table), "Test AIn Accuracy"
// (the device's own volt readings against the HP34401A, seven points per range) and "Reset".
#include <cmath>
#include <cstring>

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

// ---- Check Calibration -------------------------------------------------------------------

// At the calibration station a missing or bad calibration is what this station is about to
// mend, so it is reported without failing the run.
bool AtCalibrationStation(const TestContext* ctx) {
  return (ctx->station_mode & kModeCalibrationStation) != 0;
}

// ---- Test AIn Accuracy --------------------------------------------------------------------

constexpr int kRangeCount = 4;
constexpr int kPointCount = 7;
constexpr int kAttempts = 3;
constexpr int32_t kRegSourceVolts = 16;  // input 8's reading in volts

constexpr float kSourceVolts[kRangeCount][kPointCount] = {
    {7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f},
    {0.751f, 0.75f, 0.249f, 0.0f, -0.249f, -0.75f, -0.751f},
    {1.65f, 1.64f, 0.548f, 0.0f, -0.548f, -1.64f, -1.65f},
    {0.16522f, 0.165f, 0.0548f, 0.0f, -0.0548f, -0.165f, -0.16522f},
};
// Percent of the range's calibration voltage.
constexpr double kAccuracyLimits[kRangeCount] = {0.01, 0.01, 0.02, 0.1};

struct AccuracyRange {
  bool hr = false;
  int range_index = 0;
  int meter_readings = 2;  // one per trigger
  int hs_readings = 16;
  int hr_readings = 4;
  int32_t value_c = 100;
  bool low_range = false;
  float volts[kPointCount] = {};
  float max_hs_error = 0.0f;  // fractions of the calibration voltage
  float max_hr_error = 0.0f;
  // Code of the device operation that ended the step, 0 when none failed. Kept apart from the
  // step's result: a device may answer with any code, including the step's own 1 and 6.
  int32_t device_code = 0;
};

// Mean of `count` readings of input 8's volt register.
int32_t MeanVolts(int32_t handle, int count, double* mean) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    float volts = 0.0f;
    int32_t code = ReadFloat(handle, kRegSourceVolts, &volts);
    if (code != 0) return code;
    sum += volts;
  }
  *mean = sum / count;
  return 0;
}

// Ends a measuring step on a failed device operation.
int32_t DeviceFailed(AccuracyRange* range, int32_t code) {
  range->device_code = code;
  return code;
}

// The accuracy measuring step of one range: 0, 6 (too many readings asked), kStepMeterFailure,
// or the code of a failed device operation (also left in device_code). Every device operation
// is checked: one that failed (a dropped link comes back on the next use) ends the step early,
// and a range judged on the points before it could pass on part of its points.
int32_t MeasureAccuracy(Meter* meter, int32_t handle, AccuracyRange* range) {
  range->device_code = 0;
  if (range->meter_readings > 32 || range->hs_readings > 1024) return 6;
  uint16_t range_code = 0;
  double cal_volts = 0.0;
  int32_t code = StartMeasuringStep(meter, handle, range->range_index, range->low_range,
                                    range->meter_readings / 2, &range_code, &cal_volts);
  if (code != 0) return DeviceFailed(range, code);

  range->max_hs_error = 0.0f;
  range->max_hr_error = 0.0f;
  int worst = 0;
  for (int p = 0; p < kPointCount; ++p) {
    code = WriteFloat(handle, kRegCalSourceLevel, range->volts[p]);
    if (code != 0) return DeviceFailed(range, code);
    clock::SleepMs(500);
    double first[kMeterMaxSamples] = {};
    if (TakeMeterReading(meter, first) != 0) return kStepMeterFailure;
    code = ConfigureSourceInputs(handle, range_code, 8, range->value_c);
    double hs_mean = 0.0;
    if (code == 0) code = MeanVolts(handle, range->hs_readings, &hs_mean);
    if (code == 0) code = ConfigureSourceInputs(handle, range_code, 12, range->value_c);
    double hr_mean = 0.0;
    if (code == 0 && range->hr) code = MeanVolts(handle, range->hr_readings, &hr_mean);
    if (code != 0) return DeviceFailed(range, code);
    double second[kMeterMaxSamples] = {};
    if (TakeMeterReading(meter, second) != 0) return kStepMeterFailure;
    const double meter_mean = (first[0] + second[0]) / 2.0;
    clock::SleepMs(100);

    const float hs_error = static_cast<float>(std::fabs(hs_mean - meter_mean) / cal_volts);
    const float hr_error =
        range->hr ? static_cast<float>(std::fabs(hr_mean - meter_mean) / cal_volts) : 0.0f;
    // A reading that is no number makes the error NaN: it is worse than any and stays the worst.
    if (hs_error > range->max_hs_error || std::isnan(hs_error)) {
      range->max_hs_error = hs_error;
      worst = p;
    }
    if (hr_error > range->max_hr_error || std::isnan(hr_error)) {
      range->max_hr_error = hr_error;
      worst = p;
    }
  }
  ConsolePrintf("W%i", worst);
  return 0;
}

}  // namespace

int32_t CheckCalibrationTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  uint8_t image[kCalibrationImageSize] = {};
  int32_t code = FlashRead(ctx->main_handle, kKeyCalibration, kCalibrationImageAddress,
                           kCalibrationImageSize, image);
  if (code != 0) {
    // Nothing was read that could be judged. At the calibration station "Calibrate" rewrites
    // the constants anyway, so the failure is reported without ending the run.
    SetCommError(ctx, code);
    if (AtCalibrationStation(ctx)) ctx->EL = kStatusPassed;
    return 1;
  }
  if (image[0] == 0xFF) {
    SetMsg(ctx, "Calibration Blank");
    ctx->EL = AtCalibrationStation(ctx) ? kStatusPassed : kStatusError;
    return 0;
  }
  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    if (!ConstantIsJudged(j, ctx->is_pro)) continue;
    const double value = GetImageWord(image + 4 * j);
    if (ConstantFails(j, value)) {
      ctx->EL = AtCalibrationStation(ctx) ? kStatusPassed : kStatusFatal;
      SetMsg(ctx, "Cal Failed: ");
      AppendMsg(ctx, "%s", kCalibrationConstants[j].name);
      AppendMsg(ctx, " %.03e", value);
      return 1;
    }
  }
  SetMsg(ctx, "Calibration Good");
  return 0;
}

int32_t TestAinAccuracyTest(TestContext* ctx) {
  AccuracyRange ranges[kRangeCount];
  for (int i = 0; i < kRangeCount; ++i) {
    ranges[i].hr = ctx->is_pro;
    ranges[i].range_index = i;
    ranges[i].low_range = i >= 2;
    std::memcpy(ranges[i].volts, kSourceVolts[i], sizeof ranges[i].volts);
  }

  Meter meter;
  if (meter.Connect() != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "HP34401A not found");
    return 1;
  }
  const int32_t h = ctx->main_handle;
  if (ctx->station_mode & kModeJig) WriteFloat(h, kRegCalSourceLevel, 0.0f);
  WriteU16(h, kRegAnalogRefresh, 1);
  ConsolePrintf("Acc Step:");

  int retry_figure = 0;
  double hs_percent[kRangeCount] = {};
  double hr_percent[kRangeCount] = {};
  for (int i = 0; i < kRangeCount; ++i) {
    for (int k = 0; k < kAttempts; ++k) {
      ConsolePrintf(" %i", i);
      const int32_t result = MeasureAccuracy(&meter, h, &ranges[i]);
      if (ranges[i].device_code != 0) {
        // The step ended before its last point: the points it left out cannot pass the range.
        meter.Release();
        SetCommError(ctx, ranges[i].device_code);
        return 1;
      }
      if (result == kStepMeterFailure) {
        // Readings the meter never gave cannot be judged.
        meter.Release();
        ctx->EL = kStatusFatal;
        SetMsg(ctx, "HP Communication Failure");
        return 1;
      }
      hs_percent[i] = ranges[i].max_hs_error * 100.0;
      hr_percent[i] = ranges[i].max_hr_error * 100.0;
      const double limit = kAccuracyLimits[i];
      if (!(hs_percent[i] <= limit)) {
        ctx->EL = kStatusFatal;
        SetMsg(ctx, "Acc Err: HS %i %0.03f, %0.03f", i, hs_percent[i], limit);
      } else if (!(hr_percent[i] <= limit)) {
        ctx->EL = kStatusFatal;
        SetMsg(ctx, "Acc Err: HR %i %0.03f, %0.03f", i, hr_percent[i], limit);
      } else {
        if (k == kAttempts - 1) retry_figure = 1;
        break;
      }
      if (k == kAttempts - 1) {
        meter.Release();
        return 0;
      }
    }
  }

  meter.Release();
  ctx->EL = kStatusPassed;
  if (ctx->is_pro) {
    SetMsg(ctx, "%i %0.03f,%0.03f,%0.03f,%0.03f,%0.03f,%0.03f", retry_figure, hs_percent[0],
           hs_percent[1], hs_percent[2], hs_percent[3], hr_percent[0], hr_percent[3]);
  } else {
    SetMsg(ctx, "%i %0.03f,%0.03f,%0.03f,%0.03f", retry_figure, hs_percent[0], hs_percent[1],
           hs_percent[2], hs_percent[3]);
  }
  text::Copy(RunCalibration().acc_result, sizeof RunCalibration().acc_result, ctx->Msg);
  return 0;
}

int32_t ResetTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  // The device restarts at once; neither write's answer is needed.
  WriteU32(ctx->main_handle, 61994, 0);
  SetMsg(ctx, "Soft reset issued");
  WriteU16(ctx->main_handle, kRegAnalogRefresh, 1);
  return 0;
}

}  // namespace provar
