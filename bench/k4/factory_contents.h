// What a unit's flash holds when it leaves the board assembly: the image info pages of the
// firmware it was built with, everything else erased.
#pragma once

#include "bench/k4/flash_memory.h"
#include "bench/k4/profile.h"

namespace provar::k4 {

// Image header (the info page's first 128 bytes): "TZNB", image id, two version floats, body
// length, all big-endian.
void BuildInfoPage(uint32_t image_id, float version, uint32_t body_length, uint8_t out[128]);

void WriteFactoryContents(FlashMemory& flash, const Profile& profile);

}  // namespace provar::k4
