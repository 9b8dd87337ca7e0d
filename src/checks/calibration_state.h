// The calibration values the whole run shares: the table of the 41 calibration constants (name,
// nominal value, tolerance) with the rule that judges a constant, the constant set "Calibrate"
// measured, the meter's name and serial, and the calibration and accuracy result texts that the
// records at the end of the run report. Also the layout of the two flash regions that hold
// calibration data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar {

inline constexpr int kCalibrationConstantCount = 41;
inline constexpr size_t kCalibrationNameSize = 200;

// Constant indexes the procedures address by name.
enum : int {
  kConstHsFirst = 0,   // four per gain: PSlope, NSlope, Center, Offset
  kConstHrFirst = 16,  // the same for the HR path (K4-Pro only)
  kConstHrLast = 31,
  kConstDac0Slope = 32,
  kConstDac0Offset = 33,
  kConstDac1Slope = 34,
  kConstDac1Offset = 35,
  kConstTempSlope = 36,
  kConstTempOffset = 37,
  kConstIs10ua = 38,
  kConstIs200ua = 39,
  kConstIBias = 40,
};

struct CalibrationConstantEntry {
  char name[kCalibrationNameSize];
  double nominal;
  double tolerance;
};

// The static table; an entry's position is the constant's index everywhere.
extern const CalibrationConstantEntry kCalibrationConstants[kCalibrationConstantCount];

// The HR constants exist only on a K4-Pro; on other units they are not judged.
bool ConstantIsJudged(int index, bool is_pro);
// |value| / |nominal| for the DAC offsets, |value - nominal| / |nominal| for the others.
double ConstantDeviation(int index, double value);
// Deviation above the tolerance fails (equal passes). A value that is no number (NaN, infinity)
// fails too: it would compare as within tolerance and end up in flash.
bool ConstantFails(int index, double value);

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
