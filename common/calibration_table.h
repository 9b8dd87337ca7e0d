// What the station and the test server both judge by: the 41 calibration constants with their
// nominal values and tolerances, and the rule that judges one. The station calibrates against it;
// the server judges uploaded constants by the same table, so both always agree.
#pragma once

#include <cstddef>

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

}  // namespace provar
