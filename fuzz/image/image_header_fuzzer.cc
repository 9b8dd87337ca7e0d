// Any bytes as a loaded image file: the header decoding and the checks made before flash is
// erased must never read outside the image, and a body they accept must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/firmware/image_file.h"
#include "src/firmware/image_region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  provar::ImageFile image;
  image.data.assign(data, data + size);
  image.data.push_back(0);
  image.size = static_cast<int32_t>(size);
  image.load_status = size >= 4 && std::memcmp(data, "TZNB", 4) == 0 ? provar::kImageLoaded
                                                                     : provar::kImageBadMagic;
  provar::ImageHeader header;
  int32_t status = provar::ParseImageHeader(&image, &header);
  if (status != image.load_status) std::abort();
  if (status != provar::kImageLoaded) return 0;
  if (size < provar::kImageHeaderSize) std::abort();

  const provar::ImageRegion* region = provar::FindImageRegion(header.image_id);
  static const provar::ImageRegion kAnyRegion = {0, 0, 0, 0, 0, 120, 1};
  if (region == nullptr) region = &kAnyRegion;
  if (provar::CheckImageBody(header, image.size, *region) == 0) {
    uint64_t pages = header.body_length / 4096;
    if (pages == 0 || pages > static_cast<uint64_t>(region->erase_page_count)) std::abort();
    if (provar::kImageHeaderSize + pages * 4096 > size) std::abort();
  }
  return 0;
}
