/*
 * Builds the 128-byte image headers and writes one into each of the two image info pages, with the
 * firmware and recovery versions taken from the profile. Each header goes in with Replace, so only
 * its first 128 bytes change.
 */
#include "bench/k4/factory_contents.h"

#include <cstring>

#include "bench/k4/flash_layout.h"
#include "bench/k4/register_map.h"

namespace provar::k4 {
namespace {

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void BuildInfoPage(uint32_t image_id, float version, uint32_t body_length, uint8_t out[128]) {
  // Every byte no field covers reads zero, such as bytes 16 to 23 and 28 to 75.
  std::memset(out, 0, 128);
  std::memcpy(out, "TZNB", 4);
  PutU32(out + 4, image_id);
  PutU32(out + 8, FloatBits(version));
  PutU32(out + 12, FloatBits(version));
  PutU32(out + 24, body_length);
  std::memcpy(out + 76, "K4", 2);
  std::memcpy(out + 96, "factory", 7);
}

void WriteFactoryContents(FlashMemory& flash, const Profile& profile) {
  uint8_t page[128];
  // 120 pages are 491520 bytes. The first family's image region holds 384 pages.
  BuildInfoPage(200058002, profile.firmware_version, 120 * kFlashPageSize, page);
  flash.Replace(kFirstFamilyInfoPage, page, sizeof page);
  // 32 pages are 131072 bytes, the whole second-family image region.
  BuildInfoPage(200058021, profile.recovery_version, 32 * kFlashPageSize, page);
  flash.Replace(kRecoveryInfoPage, page, sizeof page);
}

}  // namespace provar::k4
