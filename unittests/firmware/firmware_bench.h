// A virtual K4 on the USB endpoint with every request it receives logged, a scratch working
// directory for image files, and an open device handle: the bench for image programming tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"
#include "tools/image_builder/image_builder.h"
#include "unittests/support/scratch_dir.h"
#include "unittests/support/virtual_k4.h"

namespace provar::testing {

// One register block of a feedback request.
struct RequestBlock {
  // True only when the block's direction byte was 1.
  bool write = false;
  uint16_t address = 0;
  // Counted in 16-bit registers.
  uint8_t count = 0;
  // Present only for write blocks: 2 * count bytes.
  std::vector<uint8_t> data;
  // The first four data bytes as a big-endian value, e.g. 00 3C 70 00 gives 0x3C7000; fewer than
  // four bytes give 0.
  uint32_t U32() const {
    return data.size() < 4 ? 0
                           : uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                                 uint32_t{data[2]} << 8 | data[3];
  }
};
using Request = std::vector<RequestBlock>;

// Takes a function 76 request ADU apart (other functions give no blocks).
inline Request ParseRequest(const uint8_t* adu, size_t length) {
  Request blocks;
  // The 7-byte Modbus TCP header comes first and the function code sits at index 7; 0x4C is
  // function 76.
  if (length < 8 || adu[7] != 0x4C) return blocks;
  size_t at = 8;
  // Each block starts with 4 bytes: a direction byte, a big-endian address and a register count;
  // only write blocks carry data after that.
  while (at + 4 <= length) {
    RequestBlock b;
    b.write = adu[at] == 1;
    b.address = static_cast<uint16_t>(adu[at + 1] << 8 | adu[at + 2]);
    b.count = adu[at + 3];
    at += 4;
    if (b.write) {
      size_t n = 2u * b.count;
      // A write block cut short by the end of the ADU ends the parse and is not added.
      if (at + n > length) break;
      b.data.assign(adu + at, adu + at + n);
      at += n;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

class FirmwareBench {
 public:
  // The in-memory "usb" device logs each parsed request, then passes the raw ADU on to the virtual
  // K4, so tests see both the traffic and the device state.
  explicit FirmwareBench(std::vector<std::string> faults = {})
      : k4_(std::make_unique<k4::testing::VirtualK4>(k4::Model::kK4Pro, std::move(faults))) {
    k4::K4Device* device = &k4_->device();
    morvanem::AttachInMemoryDevice("usb", [this, device](const uint8_t* request, size_t length,
                                                         uint8_t* answer, size_t capacity) {
      requests_.push_back(ParseRequest(request, length));
      return device->HandleAdu(k4::Interface::kUsb, request, length, answer, capacity);
    });
    EXPECT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle_), 0);
    // Drops whatever BRX_OpenS sent, so the log starts with the test's own requests.
    requests_.clear();
    // SleptMs reports only the sleep time after construction.
    slept_at_start_ = clock::TotalSleptMs();
  }
  // Closes the handle opened in the constructor.
  ~FirmwareBench() { BRX_Close(handle_); }

  int32_t handle() const { return handle_; }
  k4::K4Device& device() { return k4_->device(); }
  const ScratchDir& dir() const { return dir_; }
  const std::vector<Request>& requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  int64_t SleptMs() const { return clock::TotalSleptMs() - slept_at_start_; }

  // Writes the built image into the scratch directory and returns its bytes so tests can compare
  // flash with them.
  std::vector<uint8_t> WriteImage(const std::string& name, const k4image::ImageContents& contents) {
    std::vector<uint8_t> bytes = k4image::BuildImage(contents);
    dir_.Write(name, std::string(bytes.begin(), bytes.end()));
    return bytes;
  }

  // Puts a recognisable pattern into flash so that erasing and writing show.
  void Mark(uint32_t address, size_t length, uint8_t value = 0x5A) {
    std::vector<uint8_t> bytes(length, value);
    // Programs the flash model directly rather than through BRX, so nothing is added to the
    // request log.
    ASSERT_TRUE(device().flash().Program(address, bytes.data(), bytes.size()));
  }
  std::vector<uint8_t> Flash(uint32_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(device().flash().Read(address, bytes.data(), length));
    return bytes;
  }
  // True when every byte in the range equals value; a length of 0 gives true.
  bool All(uint32_t address, size_t length, uint8_t value) {
    std::vector<uint8_t> bytes = Flash(address, length);
    return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
  }

  // Every write block to `address`, in order.
  std::vector<RequestBlock> WritesTo(uint16_t address) const {
    std::vector<RequestBlock> found;
    for (const Request& r : requests_) {
      for (const RequestBlock& b : r) {
        if (b.write && b.address == address) found.push_back(b);
      }
    }
    return found;
  }

 private:
  // Declared before k4_, so the scratch directory is built before the virtual K4 and destroyed
  // after it.
  ScratchDir dir_;
  std::unique_ptr<k4::testing::VirtualK4> k4_;
  std::vector<Request> requests_;
  // Set by BRX_OpenS in the constructor.
  int32_t handle_ = 0;
  int64_t slept_at_start_ = 0;
};

}  // namespace provar::testing
