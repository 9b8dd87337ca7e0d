// Where things live in the device's 4 MiB flash and which access key opens each region.
#pragma once

#include <cstdint>

namespace provar::k4 {

inline constexpr uint32_t kFlashSize = 4u << 20;
inline constexpr uint32_t kFlashPageSize = 4096;
inline constexpr uint32_t kFlashPageCount = kFlashSize / kFlashPageSize;

struct FlashRegion {
  const char* name;
  uint32_t start;  // first byte
  uint32_t end;    // one past the last byte
  uint32_t key;
};

inline constexpr FlashRegion kFlashRegions[] = {
    {"web pages", 0x000000, 0x200000, 0x2F8D4C61},
    {"firmware image, first family", 0x200000, 0x380000, 0x3B58E1C7},
    {"image info page, first family", 0x380000, 0x381000, 0x91F04A2E},
    {"image info page, second family", 0x382000, 0x383000, 0x7C2E94B1},
    {"identity records", 0x3C3000, 0x3C4000, 0x6C1D93F2},
    {"calibration constants", 0x3C4000, 0x3C5000, 0x3D9F6A21},
    {"manufacturing information", 0x3C6000, 0x3C7000, 0x4A7E0B5D},
    {"calibration log", 0x3C7000, 0x3C8000, 0x6B04E8C5},
    {"firmware image, second family", 0x3E0000, 0x400000, 0x5D2C8B93},
};

// The region holding an address, or null for the protected areas no key opens.
const FlashRegion* FindFlashRegion(uint32_t address);

// Records at fixed places.
inline constexpr uint32_t kFirstFamilyInfoPage = 0x380000;
inline constexpr uint32_t kRecoveryInfoPage = 0x382000;
inline constexpr uint32_t kSerialRecord = 0x3C3000;  // marker LE, 4 zero bytes, serial LE
inline constexpr uint32_t kSerialRecordMarker = 0x7DE1BE08;
inline constexpr uint32_t kMacRecord = 0x3C3014;  // 2 zero bytes, MAC most significant first
inline constexpr uint32_t kCalibrationConstants = 0x3C4000;
inline constexpr uint32_t kManufacturingInfo = 0x3C6000;
inline constexpr uint32_t kCalibrationLog = 0x3C7000;

// Protected pages the device keeps its own settings in (no key reaches them from outside).
// 0x3C2000 belongs to the identity component (device name); components that need settings kept
// across power cycles take their own page from 0x3C8000 to 0x3DF000 and note it here.
inline constexpr uint32_t kIdentitySettingsPage = 0x3C2000;
inline constexpr uint32_t kFirstComponentSettingsPage = 0x3C8000;

inline constexpr uint32_t kDefaultSerial = 520010000;
inline constexpr uint64_t kDefaultMac = 0x0A5DC3002000;

}  // namespace provar::k4
