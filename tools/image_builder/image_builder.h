// Building K4 image files: the 128-byte header (magic, image ID, two versions, fields, body
// length, two text fields) followed by the body. Used by the k4-image tool, by tests and by the
// bench, so that no binary image ever needs to be kept in the source tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k4image {

inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kTextFieldSize = 20;

// Image IDs the station programs.
inline constexpr uint32_t kRecoveryIdFirmwareA = 200058001;
inline constexpr uint32_t kRecoveryIdFirmwareB = 200058021;

struct ImageContents {
  std::string magic = "TZNB";  // first four bytes (cut or zero-padded to four)
  uint32_t image_id = 0;
  float version = 0.0f;
  std::optional<uint32_t> version_bits;  // stored instead of `version` when set
  float second_version = 0.0f;
  std::optional<uint32_t> second_version_bits;
  uint16_t field16 = 0;
  uint32_t field32 = 0;
  std::string text_a;  // at most 20 bytes are stored
  std::string text_b;
  std::optional<uint32_t> body_length;  // header's body length; the body's size when unset
  std::vector<uint8_t> body;
};

// Version bits in the form of older tools: a whole number and hundredths in the low two bytes,
// under an upper half that makes the float negative (1.23 -> C0 00 01 17).
uint32_t LegacyVersionBits(int whole, int hundredths);

// `size` bytes that depend only on the seed (the same seed gives the same body).
std::vector<uint8_t> GenerateBody(size_t size, uint64_t seed);

// The whole image file: header then body.
std::vector<uint8_t> BuildImage(const ImageContents& contents);

// Writes bytes to a file; false when it cannot be written completely.
bool WriteImageFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace k4image
