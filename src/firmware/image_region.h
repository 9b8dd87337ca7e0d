// Where an image is programmed: the flash region of each image ID the station programs, and
// the checks an image's body must pass before the region is erased.
#pragma once

#include <cstdint>

#include "src/firmware/image_file.h"

namespace provar {

// Codes returned before anything is erased.
enum : int32_t {
  kImageRefused = 12345,           // image did not load, or its ID is not one we program
  kImageBodyBeyondFile = 12346,    // header's body length is more than the file holds
  kImageBodyUnderOnePage = 12347,  // body shorter than one 4096-byte page
  kImageBodyOverRegion = 12348,    // body has more pages than the firmware region erases
  kImageFileOverRegion = 12349,    // file larger than any image the station programs: not read
};

// The region an image ID is programmed into.
struct ImageRegion {
  uint32_t image_id;
  uint32_t firmware_key;
  uint32_t firmware_base;
  uint32_t info_key;
  uint32_t info_address;
  int32_t erase_page_count;
  int32_t restart;  // 1: restart the device afterwards and wait for it
};

// The region of an image ID, or nullptr when the ID is not programmed by this station.
const ImageRegion* FindImageRegion(uint32_t image_id);

// The largest image file worth reading: a header, the body that fills the largest region and
// one page more (a remainder under a page is never programmed; whole pages beyond the region
// are refused by CheckImageBody).
int64_t LargestImageFileSize();

// Whether the body a header announces can be programmed into the region from a file of
// `file_size` bytes: 0, or kImageBodyBeyondFile, kImageBodyUnderOnePage, kImageBodyOverRegion.
int32_t CheckImageBody(const ImageHeader& header, int32_t file_size, const ImageRegion& region);

// Text for one of the codes above, or nullptr for any other code.
const char* ImageErrorText(int32_t code);

}  // namespace provar
