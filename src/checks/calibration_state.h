// The calibration values the whole run shares (the table of the 41 constants and the rule that
// judges one are in common/calibration_table.h): the constant set "Calibrate" measured, the meter's
// name and serial, and the calibration and accuracy result texts that the records at the end of the
// run report. Also the layout of the two flash regions that hold calibration data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/calibration_table.h"

namespace provar {

// The calibration constants region: 128 words, word j holding constant j as a big-endian single,
// the rest zero. Erased flash reads 0xFF.
inline constexpr uint32_t kCalibrationImageAddress = 0x3C4000;
inline constexpr uint32_t kCalibrationImageSize = 512;
inline constexpr int kCalibrationImageWords = 128;

// The calibration log: eight 512-byte records, newest first.
inline constexpr uint32_t kCalibrationLogAddress = 0x3C7000;
inline constexpr uint32_t kCalibrationLogSize = 4096;
inline constexpr uint32_t kCalibrationLogSlotSize = 512;

void PutImageWord(float value, uint8_t* word);
float GetImageWord(const uint8_t* word);

inline constexpr size_t kMeterFieldSize = 64;
inline constexpr size_t kResultTextSize = 1024;

struct CalibrationRecord {
  float constants[kCalibrationConstantCount] = {};
  char meter_name[kMeterFieldSize] = {};
  char meter_serial[kMeterFieldSize] = {};
  char cal_result[kResultTextSize] = {};
  char acc_result[kResultTextSize] = {};
};

// The one record of the run: zero at start, written by "Calibrate" and "Test AIn Accuracy", read
// by "Report Calibraion" and "Update Calibration Log".
CalibrationRecord& RunCalibration();
// Back to the state at program start (tests).
void ResetRunCalibration();

}  // namespace provar
