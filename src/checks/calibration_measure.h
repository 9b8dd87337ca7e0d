// Pieces "Calibrate" and "Test AIn Accuracy" share (the analog tests use the registers and raw
// reads too): the jig's source and refresh registers, raw input reads, the start of a measuring
// step, and taking one meter reading to the end.
#pragma once

#include <cstdint>

#include "src/instruments/meter.h"

namespace provar {

inline constexpr int32_t kRegCalSourceLevel = 30014;  // jig source voltage, float
inline constexpr int32_t kRegAnalogRefresh = 48005;   // 1 before each measuring run
inline constexpr int32_t kRegRawInputBase = 50000;    // + 2 x channel, 32-bit raw reading
inline constexpr int32_t kSourceChannel = 8;          // the jig's source, direct or attenuated
inline constexpr int32_t kGroundChannel = 2;          // the source's ground

// Result of a measuring step when the meter failed: a reading out of +/-10 V, none within the
// meter's time-out, or a reply that held no number.
inline constexpr int32_t kStepMeterFailure = 1;

// Starts one reading and collects it: 0 with SampleCount() values in `values` (room for
// kMeterMaxSamples), or the meter's failure code (time-out, malformed reply). A reading that
// failed never leaves values behind that could pass for a measurement.
int TakeMeterReading(Meter* meter, double* values);

int32_t ReadRawInput(int32_t handle, int32_t channel, uint32_t* raw);

// Starts the measuring step of one range: analog refresh, the source switch (register 2005 low
// for the attenuated source), then the meter set to the range with `samples` values per reading.
// Hands back the range's code for the inputs and, unless null, its calibration voltage. 0, or
// the code of the device write that failed (the meter is then left as it was).
int32_t StartMeasuringStep(Meter* meter, int32_t handle, int range_index, bool low_range,
                           int samples, uint16_t* range_code, double* cal_volts);

// The source input (against 9) and its ground input (against 3) at one range and resolution; 0, or
// the code of the first configuration the device refused.
int32_t ConfigureSourceInputs(int32_t handle, uint16_t range_code, uint16_t resolution,
                              int32_t value_c);

}  // namespace provar
