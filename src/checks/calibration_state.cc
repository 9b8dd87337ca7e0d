/*
 * Packs calibration constants as big-endian singles for the flash image and holds the run's one
 * shared record.
 */
#include "src/checks/calibration_state.h"

#include <cstring>

#include "src/checks/big_endian.h"

namespace provar {

void PutImageWord(float value, uint8_t* word) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // Most significant byte first: 1.0f, whose bits are 0x3F800000, becomes 3F 80 00 00.
  word[0] = static_cast<uint8_t>(bits >> 24);
  word[1] = static_cast<uint8_t>(bits >> 16);
  word[2] = static_cast<uint8_t>(bits >> 8);
  word[3] = static_cast<uint8_t>(bits);
}

float GetImageWord(const uint8_t* word) { return BigEndianFloat(word); }

CalibrationRecord& RunCalibration() {
  static CalibrationRecord record;
  return record;
}

void ResetRunCalibration() { RunCalibration() = CalibrationRecord{}; }

}  // namespace provar
