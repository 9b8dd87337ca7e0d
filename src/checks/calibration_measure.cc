/*
 * Runs the meter and device side of one measuring step. StartMeasuringStep writes the refresh and
 * source-switch registers and, once both succeed, sets the meter's range and sample count.
 * ConfigureSourceInputs sets the source channel and then its ground. TakeMeterReading starts a
 * reading and polls it until it finishes.
 */
#include "src/checks/calibration_measure.h"

#include <limits>

#include "platform/os/clock.h"
#include "src/device/register_ops.h"

namespace provar {

int TakeMeterReading(Meter* meter, double* values) {
  double received[kMeterMaxSamples] = {};
  bool done = false;
  int result = 0;
  meter->StartRead();
  while (!done) {
    result = meter->PollRead(received, &done);
    // Waits only while the reading is unfinished, so the poll that reports done is the last meter
    // call.
    if (!done) meter->AwaitReply();
  }
  const int count = meter->SampleCount();
  for (int i = 0; i < count && i < kMeterMaxSamples; ++i) {
    // On failure each of the count slots gets NaN, so any mean taken from them is NaN too.
    values[i] = result == 0 ? received[i] : std::numeric_limits<double>::quiet_NaN();
  }
  return result;
}

int32_t ReadRawInput(int32_t handle, int32_t channel, uint32_t* raw) {
  return ReadAddressU32(handle, kRegRawInputBase + 2 * channel, raw);
}

int32_t StartMeasuringStep(Meter* meter, int32_t handle, int range_index, bool low_range,
                           int samples, uint16_t* range_code, double* cal_volts) {
  int32_t code = WriteU16(handle, kRegAnalogRefresh, 1);
  int config_index = 0;
  GetCALPoint(range_index, &config_index, range_code, cal_volts);
  if (code == 0) code = WriteRegister2005(handle, low_range ? 0 : 1);
  if (code != 0) return code;
  clock::SleepMs(200);
  meter->ConfigureRange(config_index);
  clock::SleepMs(200);
  meter->SetNumSamples(samples);
  clock::SleepMs(100);
  return 0;
}

int32_t ConfigureSourceInputs(int32_t handle, uint16_t range_code, uint16_t resolution,
                              int32_t value_c) {
  int32_t code = ConfigureAnalogInput(handle, kSourceChannel, range_code, resolution, 9, value_c);
  if (code == 0) {
    code = ConfigureAnalogInput(handle, kGroundChannel, range_code, resolution, 3, value_c);
  }
  return code;
}

}  // namespace provar
