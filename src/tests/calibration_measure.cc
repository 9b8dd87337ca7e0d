/*
 * Starts a meter reading and polls it, pausing between looks, until the meter reports it done; raw
 * inputs are read from registers two apart per channel, e.g. channel 3 at 50006.
 */
#include "src/tests/calibration_measure.h"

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
    if (!done) clock::SleepMs(kMeterPollPauseMs);
  }
  const int count = meter->SampleCount();
  for (int i = 0; i < count && i < kMeterMaxSamples; ++i) {
    // On failure NaN replaces each sample.
    values[i] = result == 0 ? received[i] : std::numeric_limits<double>::quiet_NaN();
  }
  return result;
}

int32_t ReadRawInput(int32_t handle, int32_t channel, uint32_t* raw) {
  return ReadAddressU32(handle, kRegRawInputBase + 2 * channel, raw);
}

}  // namespace provar
