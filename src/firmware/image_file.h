// Image files: a 128-byte header (magic "TZNB", image ID, versions, body length, text fields)
// followed by the body that is programmed into device flash.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace provar {

inline constexpr size_t kImageHeaderSize = 128;
inline constexpr size_t kImageNameSize = 2048;
inline constexpr size_t kImageTextFieldSize = 20;

// Load status of an ImageFile.
enum : int32_t {
  kImageLoaded = 0,
  kImageCannotOpen = 1,
  kImageNotReadToEnd = 2,
  kImageBadMagic = 3,
  kImageShorterThanHeader = 5,
  kImageTooLarge = 6,  // larger than the caller allows: refused before a byte was read
};

struct ImageFile {
  int32_t size = 0;           // bytes read from the file
  std::vector<uint8_t> data;  // the whole file, with one spare byte
  char name[kImageNameSize] = {};
  int32_t load_status = kImageLoaded;
};

struct ImageHeader {
  uint32_t image_id = 0;
  float version = 0.0f;
  float second_version = 0.0f;
  uint16_t field16 = 0;
  uint32_t body_length = 0;
  uint32_t field32 = 0;
  char text_a[kImageTextFieldSize] = {};  // copied as stored, not terminated
  char text_b[kImageTextFieldSize] = {};
};

// Reads the whole file named `name` (cut at its first line feed) and checks its magic; every
// failure is reported only through the load status. Anything but a regular file is never
// opened (kImageCannotOpen); a file of more than `largest_size` bytes is not read
// (kImageTooLarge).
ImageFile LoadImageFile(const char* name, int64_t largest_size = INT32_MAX - 1);

// Decodes the header of a loaded image. Returns the load status: a non-zero status is returned
// as it is and the header is not touched; an image shorter than the header gets status 5.
int32_t ParseImageHeader(ImageFile* image, ImageHeader* header);

// Decodes 128 header bytes (no checks).
void DecodeImageHeader(const uint8_t* bytes, ImageHeader* header);

// Frees the image's buffer.
void ReleaseImageFile(ImageFile* image);

}  // namespace provar
