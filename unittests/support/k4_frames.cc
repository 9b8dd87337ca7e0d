/*
 * Builds request frames for the K4 model and takes its answer frames apart. A FeedbackFrame
 * collects blocks in pdu_ after its function byte, and Build passes that PDU to WrapPdu, which
 * puts the MBAP header in front. ReadHoldingFrame wraps a function 3 PDU the same way. ParseAnswer
 * checks the answer's header against its real size and splits out either an exception or the data
 * bytes, which Word, U32 and Float read as big-endian registers.
 */
#include "unittests/support/k4_frames.h"

#include <cstring>

namespace provar::k4::testing {
namespace {

// Appends high byte first: 0x1234 gives 0x12, then 0x34.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

FeedbackFrame& FeedbackFrame::Read(uint16_t address, uint8_t count) {
  pdu_.push_back(0);
  Put16(pdu_, address);
  pdu_.push_back(count);
  return *this;
}

// A write block is 1, the address, the word count, then each word: Write(0x0100, {0x1234}) appends
// 01 01 00 01 12 34.
FeedbackFrame& FeedbackFrame::Write(uint16_t address, const std::vector<uint16_t>& words) {
  pdu_.push_back(1);
  Put16(pdu_, address);
  pdu_.push_back(static_cast<uint8_t>(words.size()));
  for (uint16_t w : words) Put16(pdu_, w);
  return *this;
}

FeedbackFrame& FeedbackFrame::WriteU32(uint16_t address, uint32_t value) {
  return Write(address, {static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value)});
}

FeedbackFrame& FeedbackFrame::WriteFloat(uint16_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return WriteU32(address, bits);
}

FeedbackFrame& FeedbackFrame::WriteBytes(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> words;
  // Pairs the bytes into words; with an odd count the last byte is not sent.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    words.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  }
  return Write(address, words);
}

std::vector<uint8_t> FeedbackFrame::Build(uint16_t transaction, uint8_t unit) const {
  return WrapPdu(pdu_, transaction, unit);
}

std::vector<uint8_t> WrapPdu(const std::vector<uint8_t>& pdu, uint16_t transaction, uint8_t unit) {
  std::vector<uint8_t> out;
  Put16(out, transaction);
  Put16(out, 0);
  // The length field counts the unit byte plus the PDU, so a five-byte PDU gives 6.
  Put16(out, static_cast<uint16_t>(pdu.size() + 1));
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

std::vector<uint8_t> ReadHoldingFrame(uint16_t address, uint16_t count, uint16_t transaction) {
  std::vector<uint8_t> pdu{0x03};
  Put16(pdu, address);
  Put16(pdu, count);
  return WrapPdu(pdu, transaction);
}

Answer ParseAnswer(const std::vector<uint8_t>& bytes) {
  Answer a;
  if (bytes.size() < 8) return a;
  const size_t length = (size_t{bytes[4]} << 8) | bytes[5];
  if (bytes[2] != 0 || bytes[3] != 0 || length != bytes.size() - 6) return a;
  a.transaction = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  a.unit = bytes[6];
  a.function = bytes[7];
  if (a.function & 0x80) {
    // An exception answer is 9 bytes long, or 11 when a two-byte device code follows the exception
    // code; any other size leaves valid false.
    if (bytes.size() != 9 && bytes.size() != 11) return a;
    a.exception = bytes[8];
    if (bytes.size() == 11) a.device_code = (bytes[9] << 8) | bytes[10];
  } else {
    a.data.assign(bytes.begin() + 8, bytes.end());
  }
  a.valid = true;
  return a;
}

uint16_t Answer::Word(size_t index) const {
  // An index past the data gives 0 instead of reading out of range: with 4 data bytes, index 1
  // reads bytes 2 and 3, and index 2 gives 0.
  if (2 * index + 1 >= data.size()) return 0;
  return static_cast<uint16_t>((data[2 * index] << 8) | data[2 * index + 1]);
}

uint32_t Answer::U32(size_t index) const { return (uint32_t{Word(index)} << 16) | Word(index + 1); }

float Answer::Float(size_t index) const {
  uint32_t bits = U32(index);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace provar::k4::testing
