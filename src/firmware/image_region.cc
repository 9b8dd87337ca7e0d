#include "src/firmware/image_region.h"

#include "src/device/flash.h"

namespace provar {
namespace {

constexpr ImageRegion kImageRegions[] = {
    {200031001, kKeyFirmwareA, 0x200000, kKeyInfoA, 0x380000, 120, 1},
    {200058001, kKeyFirmwareA, 0x200000, kKeyInfoA, 0x380000, 120, 1},
    {200058002, kKeyFirmwareA, 0x200000, kKeyInfoA, 0x380000, 120, 1},
    {200058021, kKeyFirmwareB, 0x3E0000, kKeyInfoB, 0x382000, 32, 0},
};

}  // namespace

const ImageRegion* FindImageRegion(uint32_t image_id) {
  for (const ImageRegion& region : kImageRegions) {
    if (region.image_id == image_id) return &region;
  }
  return nullptr;
}

int64_t LargestImageFileSize() {
  int32_t pages = 0;
  for (const ImageRegion& region : kImageRegions) {
    if (region.erase_page_count > pages) pages = region.erase_page_count;
  }
  // A body is programmed in whole pages and its remainder never, so a body that fills the region
  // may carry up to a page more: such a file is read and judged by its whole pages.
  return static_cast<int64_t>(kImageHeaderSize) + static_cast<int64_t>(pages + 1) * kFlashPageSize;
}

int32_t CheckImageBody(const ImageHeader& header, int32_t file_size, const ImageRegion& region) {
  // Refused before anything is erased: a body that would be written from outside the file, one
  // that would never complete a page, and one that would spill past the erased region.
  if (file_size < static_cast<int32_t>(kImageHeaderSize) ||
      header.body_length > static_cast<uint32_t>(file_size) - kImageHeaderSize) {
    return kImageBodyBeyondFile;
  }
  uint32_t pages = header.body_length / kFlashPageSize;
  if (pages == 0) return kImageBodyUnderOnePage;
  if (pages > static_cast<uint32_t>(region.erase_page_count)) return kImageBodyOverRegion;
  return 0;
}

const char* ImageErrorText(int32_t code) {
  switch (code) {
    case kImageRefused:
      return "image missing, unreadable or of an unknown ID";
    case kImageBodyBeyondFile:
      return "image body longer than the file";
    case kImageBodyUnderOnePage:
      return "image body shorter than one page";
    case kImageBodyOverRegion:
      return "image body larger than its flash region";
    case kImageFileOverRegion:
      return "image file larger than its flash region";
    default:
      return nullptr;
  }
}

}  // namespace provar
