// Values the device keeps in its flash and jig memory high byte first.
#pragma once

#include <cstdint>
#include <cstring>

namespace provar {

inline float BigEndianFloat(const uint8_t* bytes) {
  const uint32_t bits = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                        (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace provar
