// A byte-level fake K4 for the station's device access tests: answers feedback frames and
// register reads through the in-memory transport, records every request, and holds a small
// flash behind the flash registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace provar::testing {

// One block of a recorded feedback request.
struct Block {
  bool write = false;
  uint16_t address = 0;
  uint8_t count = 0;
  std::vector<uint8_t> data;  // write data only
};

// Splits a feedback request ADU into its blocks.
std::vector<Block> ParseBlocks(const std::vector<uint8_t>& request);

class FakeDevice {
 public:
  // Attaches the device as the USB endpoint and opens a handle to it.
  FakeDevice();
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  int32_t handle() const { return handle_; }
  const std::vector<std::vector<uint8_t>>& requests() const { return requests_; }
  // Feedback requests that carry a block for the given register.
  int CountBlocks(uint16_t address) const;

  void SetRegister(uint16_t address, uint16_t value) { registers_[address] = value; }
  uint16_t Register(uint16_t address) const;

  uint8_t FlashByte(uint32_t address) const;
  void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);

  // Faults: the next `count` reads of the flash data register answer 2358; every request
  // touching `address` answers an exception with `device_code` (0: none).
  void SetBusyChunkReads(int count) { busy_chunk_reads_ = count; }
  void FailRegister(uint16_t address, uint16_t device_code) { fail_[address] = device_code; }
  // The next request is answered with the given bytes as its whole answer PDU.
  void AnswerNextWith(std::vector<uint8_t> pdu) { next_pdu_ = std::move(pdu); }

 private:
  size_t Answer(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity);
  bool Feedback(const std::vector<Block>& blocks, std::vector<uint8_t>* pdu, uint16_t* code);
  void Write(const Block& block);
  std::array<uint8_t, 4096>& Page(uint32_t address);

  int32_t handle_ = 0;
  std::vector<std::vector<uint8_t>> requests_;
  std::map<uint16_t, uint16_t> registers_;
  std::map<uint32_t, std::array<uint8_t, 4096>> pages_;
  std::map<uint16_t, uint16_t> fail_;
  std::vector<uint8_t> next_pdu_;
  int busy_chunk_reads_ = 0;
};

}  // namespace provar::testing
