// Request frames for the virtual K4 and a reader of its answers, for tests that talk to the
// device model byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace provar::k4::testing {

// A function 76 feedback request, blocks in the order they are added.
class FeedbackFrame {
 public:
  FeedbackFrame& Read(uint16_t address, uint8_t count);
  FeedbackFrame& Write(uint16_t address, const std::vector<uint16_t>& words);
  FeedbackFrame& WriteU32(uint16_t address, uint32_t value);
  FeedbackFrame& WriteFloat(uint16_t address, float value);
  // Raw bytes as the registers' data (even length), high byte first per register.
  FeedbackFrame& WriteBytes(uint16_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> Build(uint16_t transaction = 1, uint8_t unit = 0) const;

 private:
  std::vector<uint8_t> pdu_{0x4C};
};

// Function 3: read holding registers.
std::vector<uint8_t> ReadHoldingFrame(uint16_t address, uint16_t count, uint16_t transaction = 1);
// Any PDU wrapped in a correct MBAP header.
std::vector<uint8_t> WrapPdu(const std::vector<uint8_t>& pdu, uint16_t transaction = 1,
                             uint8_t unit = 0);

// An answer ADU taken apart. `valid` is false when the bytes are not a well-formed answer.
struct Answer {
  bool valid = false;
  uint16_t transaction = 0;
  uint8_t unit = 0;
  uint8_t function = 0;       // with the 0x80 bit for an exception
  uint8_t exception = 0;      // 0: not an exception
  int device_code = -1;       // -1: none sent
  std::vector<uint8_t> data;  // the PDU after the function code

  bool ok() const { return valid && exception == 0; }
  uint16_t Word(size_t index) const;  // register word of a function 76 answer
  uint32_t U32(size_t index) const;   // pair starting at word index
  float Float(size_t index) const;
};
Answer ParseAnswer(const std::vector<uint8_t>& bytes);

}  // namespace provar::k4::testing
