#include "src/firmware/image_file.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/os/regular_file.h"
#include "platform/os/text.h"

namespace provar {
namespace {

constexpr char kImageMagic[4] = {'T', 'Z', 'N', 'B'};

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A version is stored as a float; images of older tools store it as two bytes (whole and
// hundredths) in the float's lower half, which reads as a float out of the plausible range.
float DecodeVersion(const uint8_t* p) {
  float version = std::bit_cast<float>(BigEndian32(p));
  if (version > 1000.0f || version < 0.0f) version = p[2] + p[3] / 100.0f;
  return version;
}

}  // namespace

ImageFile LoadImageFile(const char* name, int64_t largest_size) {
  ImageFile image;
  text::Copy(image.name, sizeof image.name, name);
  if (char* line_feed = std::strchr(image.name, '\n')) *line_feed = 0;

  int64_t length = -1;
  std::FILE* file = files::OpenRegularFile(image.name, &length);
  if (file == nullptr) {
    image.load_status = kImageCannotOpen;
    return image;
  }
  if (length < 0 || length >= INT32_MAX) {
    // Too large for the 32-bit size: it cannot be read to its end.
    std::fclose(file);
    image.load_status = kImageNotReadToEnd;
    return image;
  }
  if (length > largest_size) {
    // Measured before a byte is read: a file too large to program is never read into memory.
    std::fclose(file);
    image.load_status = kImageTooLarge;
    return image;
  }
  image.data.assign(static_cast<size_t>(length) + 1, 0);
  size_t read = std::fread(image.data.data(), 1, image.data.size(), file);
  image.size = static_cast<int32_t>(read);
  bool reached_end = std::feof(file) != 0;
  std::fclose(file);

  if (!reached_end) {
    image.load_status = kImageNotReadToEnd;
  } else if (read < sizeof kImageMagic ||
             std::memcmp(image.data.data(), kImageMagic, sizeof kImageMagic) != 0) {
    image.load_status = kImageBadMagic;
  }
  return image;
}

void DecodeImageHeader(const uint8_t* bytes, ImageHeader* header) {
  header->image_id = BigEndian32(bytes + 4);
  header->version = DecodeVersion(bytes + 8);
  header->second_version = DecodeVersion(bytes + 12);
  header->field16 = static_cast<uint16_t>(bytes[16] << 8 | bytes[17]);
  header->body_length = BigEndian32(bytes + 24);
  header->field32 = BigEndian32(bytes + 28);
  std::memcpy(header->text_b, bytes + 76, kImageTextFieldSize);
  std::memcpy(header->text_a, bytes + 96, kImageTextFieldSize);
}

int32_t ParseImageHeader(ImageFile* image, ImageHeader* header) {
  if (image->load_status != kImageLoaded) return image->load_status;
  if (image->size < static_cast<int32_t>(kImageHeaderSize)) {
    image->load_status = kImageShorterThanHeader;
    return image->load_status;
  }
  DecodeImageHeader(image->data.data(), header);
  return kImageLoaded;
}

void ReleaseImageFile(ImageFile* image) {
  image->data.clear();
  image->data.shrink_to_fit();
}

}  // namespace provar
