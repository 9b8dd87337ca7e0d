// The flash image a bench keeps in its state folder, read as the files are on disk right now.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace provar::k4::testing {

// length bytes of the image of the state folder's flash from address; empty when unreadable.
inline std::vector<uint8_t> FlashImageBytes(const std::string& state, uint32_t address,
                                            size_t length) {
  std::vector<uint8_t> out(length);
  FILE* f = std::fopen((state + "/flash/image.bin").c_str(), "rb");
  if (f == nullptr) return {};
  const bool read =
      std::fseek(f, address, SEEK_SET) == 0 && std::fread(out.data(), 1, length, f) == length;
  std::fclose(f);
  return read ? out : std::vector<uint8_t>{};
}

}  // namespace provar::k4::testing
