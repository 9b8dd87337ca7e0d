// Device flash access through the flash registers: read, page erase, write, update in place.
#pragma once

#include <cstdint>

namespace provar {

inline constexpr uint32_t kFlashPageSize = 4096;

// Flash region keys.
inline constexpr uint32_t kKeyWebPages = 0x2F8D4C61;
inline constexpr uint32_t kKeyFirmwareA = 0x3B58E1C7;
inline constexpr uint32_t kKeyInfoA = 0x91F04A2E;
inline constexpr uint32_t kKeyInfoB = 0x7C2E94B1;
inline constexpr uint32_t kKeyFirmwareB = 0x5D2C8B93;
inline constexpr uint32_t kKeyIdentity = 0x6C1D93F2;
inline constexpr uint32_t kKeyCalibration = 0x3D9F6A21;
inline constexpr uint32_t kKeyManufacturing = 0x4A7E0B5D;
inline constexpr uint32_t kKeyCalibrationLog = 0x6B04E8C5;

// Restarts on a busy flash (2358) are bounded; after the last one 2358 is returned.
inline constexpr int kFlashReadRestarts = 10;
// Pause before each restart, so that the bound spans a busy period rather than a burst.
inline constexpr uint32_t kFlashReadRestartPauseMs = 20;

int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                  uint8_t* destination);
int32_t FlashErase(int32_t handle, uint32_t key, uint32_t page_address);
int32_t FlashWrite(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                   const uint8_t* source);
int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, uint32_t length,
                    const uint8_t* source);

}  // namespace provar
