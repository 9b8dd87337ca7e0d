/*
 * Finds an address's keyed region by scanning the table; gaps between regions give null.
 */
#include "bench/k4/flash_layout.h"

namespace provar::k4 {

const FlashRegion* FindFlashRegion(uint32_t address) {
  for (const FlashRegion& region : kFlashRegions) {
    if (address >= region.start && address < region.end) return &region;
  }
  return nullptr;
}

}  // namespace provar::k4
