// Modbus TCP framing shared by the library's parts: MBAP layout, function codes, big-endian
// field access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvanem {

// MBAP header: transaction id (2), protocol id (2), length (2), unit id (1); the PDU follows.
inline constexpr size_t kMbapSize = 7;
inline constexpr size_t kPduOffset = kMbapSize;
// Largest ADU the 16-bit MBAP length allows.
inline constexpr size_t kMaxAduSize = 6 + 65535;

inline constexpr uint8_t kFunctionReadRegisters = 0x03;
inline constexpr uint8_t kFunctionFeedback = 0x4C;
inline constexpr uint8_t kFunctionStreamStart = 0x41;
inline constexpr uint8_t kFunctionStreamRead = 0x42;
inline constexpr uint8_t kFunctionStreamStop = 0x43;
inline constexpr uint8_t kExceptionFlag = 0x80;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline float GetFloat(const uint8_t* p) {
  uint32_t bits = Get32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void PutFloat(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Put32(p, bits);
}

// Writes the MBAP header for a PDU of pdu_length bytes.
inline void PutMbap(uint8_t* adu, uint16_t transaction_id, uint8_t unit_id, size_t pdu_length) {
  Put16(adu, transaction_id);
  Put16(adu + 2, 0);
  Put16(adu + 4, static_cast<uint16_t>(pdu_length + 1));
  adu[6] = unit_id;
}

}  // namespace morvanem
