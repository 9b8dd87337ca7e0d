// A unit that calibration must reject: the fault "cal-out-of-tolerance=N" moves the unit's true
// quantity behind calibration constant N so far from nominal that the constant the station
// measures falls outside its tolerance, while every constant judged before it stays inside.
#include <cmath>
#include <string>

#include "bench/k4/analog.h"
#include "bench/k4/components.h"
#include "bench/k4/device.h"

namespace provar::k4 {
namespace {

constexpr double kHsTolerance = 0.05;
constexpr double kHrTolerance = 0.5;

// The constants a unit can get wrong on its own. An HR center beyond its tolerance would drive
// the calibration signals into saturation, so the slopes before it fail first; the temperature
// constants are not measured at all.
bool Reachable(int index) {
  if (index < 0 || index >= kCalConstantCount) return false;
  if (index == kCalTempSlope || index == kCalTempOffset) return false;
  if (index >= kCalHrFirst && index < kCalHrFirst + 16 && index % 4 == 2) return false;
  return true;
}

bool ParseConstantIndex(const std::string& text, int* index) {
  int64_t value = -1;
  if (!ParseInteger(text, &value) || value < 0 || value >= kCalConstantCount) return false;
  *index = static_cast<int>(value);
  return Reachable(*index);
}

void MoveOutOfTolerance(AnalogTruth& t, int index) {
  if (index < kCalDac0Slope) {
    const bool hr = index >= kCalHrFirst;
    const int range = (index % 16) / 4;
    const double tolerance = hr ? kHrTolerance : kHsTolerance;
    ConverterTruth& c = t.converter[hr ? kPathHr : kPathHs][range];
    const double* nominal = &kNominalCalibration[index - index % 4];
    switch (index % 4) {
      case 0:
        c.p_slope = nominal[0] * (1.0 + 2.0 * tolerance);
        break;
      case 1:
        c.n_slope = nominal[1] * (1.0 + 2.0 * tolerance);
        break;
      case 2:
        c.center = nominal[2] * (1.0 + 2.0 * tolerance);
        break;
      case 3: {
        // Offset is NSlope x Center: both just inside their tolerance make it fall outside.
        // The positive slope follows so that the full-scale signal stays on the converter.
        const double factor = hr ? 1.3 : 1.04;
        c.p_slope = nominal[0] * factor;
        c.n_slope = nominal[1] * factor;
        c.center = nominal[2] * factor;
        break;
      }
    }
    return;
  }
  switch (index) {
    case kCalDac0Slope:
    case kCalDac1Slope:
      t.dac_slope[index == kCalDac0Slope ? 0 : 1] = kNominalCalibration[index] * 1.1;
      break;
    case kCalDac0Offset:
    case kCalDac1Offset:
      t.dac_offset[index == kCalDac0Offset ? 0 : 1] = kNominalCalibration[index] * 3.0;
      break;
    case kCalIs10ua:
      t.current_10ua = kNominalCalibration[index] * 1.1;
      break;
    case kCalIs200ua:
      t.current_200ua = kNominalCalibration[index] * 1.1;
      break;
    case kCalIBias:
      t.bias_amps = kNominalCalibration[index] * 5.0;
      break;
    default:
      break;
  }
}

}  // namespace

void AttachCalibrationPhysics(K4Device& device) {
  device.faults().Declare(
      "cal-out-of-tolerance", FaultValue::kText, false,
      "the unit's calibration constant N (0 to 40) lies outside its tolerance: Calibrate fails "
      "on it (not the HR centers 18/22/26/30, which saturate first, nor 36/37, not measured; "
      "HR constants show only on the Pro)",
      [](const std::string& value) {
        int index = 0;
        return ParseConstantIndex(value, &index);
      });
  int index = 0;
  if (!ParseConstantIndex(device.faults().Text("cal-out-of-tolerance", ""), &index)) return;
  MoveOutOfTolerance(device.State<AnalogFrontEnd>().truth, index);
}

}  // namespace provar::k4
