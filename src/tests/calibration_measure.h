// Pieces "Calibrate" and "Test AIn Accuracy" share: the jig's source and refresh registers,
// raw input reads, and taking one meter reading to the end.
#pragma once

#include <cstdint>

#include "src/instruments/meter.h"

namespace provar {

inline constexpr int32_t kRegCalSourceLevel = 30014;  // jig source voltage, float
inline constexpr int32_t kRegAnalogRefresh = 48005;   // 1 before each measuring run
inline constexpr int32_t kRegRawInputBase = 50000;    // + 2 x channel, 32-bit raw reading

// Result of a measuring step when the meter failed: a reading out of +/-10 V, none within the
// meter's time-out, or a reply that held no number.
inline constexpr int32_t kStepMeterFailure = 1;

// Pause between two looks at a reading under way. It lets the clock move on while the station
// waits, so the meter's time-out ends the wait whatever mode the clock runs in.
inline constexpr uint32_t kMeterPollPauseMs = 10;

// Starts one reading and collects it: 0 with SampleCount() values in `values` (room for
// kMeterMaxSamples), or the meter's failure code (time-out, malformed reply). A reading that
// failed never leaves values behind that could pass for a measurement.
int TakeMeterReading(Meter* meter, double* values);

int32_t ReadRawInput(int32_t handle, int32_t channel, uint32_t* raw);

}  // namespace provar
