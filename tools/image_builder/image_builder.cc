/*
 * Lays out a K4 image in memory and writes it to disk. BuildImage zero-fills a 128-byte header
 * plus the body, puts each field at its fixed offset in big-endian order, and copies the body
 * after the header. Bytes 18-23, 32-75 and 116-127, and the unused tail of each text field, stay
 * zero. GenerateBody supplies repeatable bodies and LegacyVersionBits raw version words for the
 * header.
 */
#include "tools/image_builder/image_builder.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace k4image {
namespace {

void PutBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void PutText(uint8_t* p, const std::string& text) {
  // Copies at most 20 bytes with no terminator; a shorter text leaves the rest of its field as the
  // zeros BuildImage filled in.
  std::memcpy(p, text.data(), text.size() < kTextFieldSize ? text.size() : kTextFieldSize);
}

}  // namespace

uint32_t LegacyVersionBits(int whole, int hundredths) {
  // Only the low byte of each part is kept: whole 1 and hundredths 23 give 0xC0000100 | 0x17 =
  // 0xC0000117.
  return 0xC0000000u | (static_cast<uint32_t>(whole) & 0xFF) << 8 |
         (static_cast<uint32_t>(hundredths) & 0xFF);
}

std::vector<uint8_t> GenerateBody(size_t size, uint64_t seed) {
  std::vector<uint8_t> body(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    // splitmix64: well spread bytes from any seed, 0 included.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Each 64-bit value fills eight bytes, least significant first; when size is not a multiple of
    // 8, only the first bytes of the last value are used.
    for (size_t j = 0; j < 8 && i + j < size; ++j) body[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  return body;
}

std::vector<uint8_t> BuildImage(const ImageContents& contents) {
  std::vector<uint8_t> image(kHeaderSize + contents.body.size(), 0);
  uint8_t* h = image.data();
  std::memcpy(h, contents.magic.data(), contents.magic.size() < 4 ? contents.magic.size() : 4);
  PutBigEndian32(h + 4, contents.image_id);
  // A float version is stored as its IEEE bit pattern unless raw bits were given.
  PutBigEndian32(h + 8, contents.version_bits.value_or(std::bit_cast<uint32_t>(contents.version)));
  PutBigEndian32(h + 12, contents.second_version_bits.value_or(
                             std::bit_cast<uint32_t>(contents.second_version)));
  h[16] = static_cast<uint8_t>(contents.field16 >> 8);
  h[17] = static_cast<uint8_t>(contents.field16);
  // The header's length can be made to differ from the real body size by setting body_length.
  PutBigEndian32(h + 24,
                 contents.body_length.value_or(static_cast<uint32_t>(contents.body.size())));
  PutBigEndian32(h + 28, contents.field32);
  PutText(h + 76, contents.text_b);
  PutText(h + 96, contents.text_a);
  if (!contents.body.empty())
    std::memcpy(h + kHeaderSize, contents.body.data(), contents.body.size());
  return image;
}

bool WriteImageFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The file is closed even after a short write, and a failing fclose also counts as failure.
  return std::fclose(file) == 0 && ok;
}

}  // namespace k4image
