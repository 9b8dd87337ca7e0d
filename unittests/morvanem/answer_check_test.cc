/*
 * Checks the functions that judge raw Modbus TCP answers against what was asked, and the one that
 * works out from a feedback request how long its answer must be. Test ADUs come from a helper that
 * fills in the MBAP header, and single header bytes are then overwritten to produce each fault.
 * Every case compares the returned library code.
 */
#include "platform/morvanem/answer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/morvanem/brx.h"

namespace morvanem {
namespace {

std::vector<uint8_t> Adu(uint16_t tid, const std::vector<uint8_t>& pdu) {
  // MBAP header: transaction id big-endian, protocol 0, a length counting the unit id plus the PDU
  // (a 9-byte PDU gives 10), unit id 0.
  const uint8_t header[] = {static_cast<uint8_t>(tid >> 8),
                            static_cast<uint8_t>(tid),
                            0,
                            0,
                            static_cast<uint8_t>((pdu.size() + 1) >> 8),
                            static_cast<uint8_t>(pdu.size() + 1),
                            0};
  // Copied into a vector sized up front: GCC 12 sees a false out-of-bounds copy
  // (-Warray-bounds) when a short vector grows by insert.
  std::vector<uint8_t> adu(sizeof header + pdu.size());
  std::copy(header, header + sizeof header, adu.begin());
  std::copy(pdu.begin(), pdu.end(), adu.begin() + sizeof header);
  return adu;
}

struct Case {
  const char* name;
  std::vector<uint8_t> answer;
  int32_t code;
};

TEST(AnswerCheckTest, FeedbackAnswersAgainstTheirRequest) {
  // Reads 3 registers, writes 1, reads 1: the answer carries 8 bytes of data.
  const std::vector<uint8_t> request = {0x12, 0x34, 0, 0,  0, 16,   0,    0x4C, 0, 0,  10,
                                        3,    1,    0, 20, 1, 0xAA, 0xBB, 0,    0, 30, 1};
  // Byte 3 is the protocol's low byte and byte 5 the length's low byte; 11 there disagrees with
  // the 10 that a 9-byte PDU needs.
  std::vector<uint8_t> wrong_protocol = Adu(0x1234, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8});
  wrong_protocol[3] = 1;
  std::vector<uint8_t> wrong_length = Adu(0x1234, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8});
  wrong_length[5] = 11;
  // Exception answers (0xCC, the feedback function with its high bit set) are judged by their own
  // shape, not against the eight expected data bytes: exception code 4 may carry a two-byte device
  // code that maps to its own library code unless it is 0, and any other length is malformed.
  const Case cases[] = {
      {"good", Adu(0x1234, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8}), BRX_NOERROR},
      {"empty", {}, BRX_ANSWER_TOO_SHORT},
      {"header only", {0x12, 0x34, 0, 0, 0, 1, 0}, BRX_ANSWER_TOO_SHORT},
      {"short", Adu(0x1234, {0x4C, 1, 2, 3, 4, 5, 6, 7}), BRX_ANSWER_TOO_SHORT},
      {"long", Adu(0x1234, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8, 9}), BRX_ANSWER_TOO_LONG},
      {"transaction", Adu(0x1235, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8}), BRX_WRONG_TRANSACTION},
      {"protocol", wrong_protocol, BRX_WRONG_PROTOCOL},
      {"MBAP length", wrong_length, BRX_BAD_ANSWER_LENGTH},
      {"function", Adu(0x1234, {0x4D, 1, 2, 3, 4, 5, 6, 7, 8}), BRX_WRONG_FUNCTION},
      {"exception", Adu(0x1234, {0xCC, 3}), BRX_DEVICE_EXCEPTION_BASE + 3},
      {"exception with code", Adu(0x1234, {0xCC, 4, 0x00, 0xCB}), BRX_STREAM_NOT_RUNNING},
      {"exception with code 0", Adu(0x1234, {0xCC, 4, 0, 0}), BRX_DEVICE_EXCEPTION_BASE + 4},
      {"exception too long", Adu(0x1234, {0xCC, 4, 0, 1, 2}), BRX_MALFORMED_ANSWER},
      {"exception of another function", Adu(0x1234, {0x83, 2}), BRX_WRONG_FUNCTION},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckFeedbackAnswer(request.data(), request.size(), c.answer.data(), c.answer.size(),
                                  BRX_MBFB_FRAME_SIZE),
              c.code)
        << c.name;
  }
}

// Each block, as these cases lay it out, is a direction byte (0 read, 1 write), a two-byte address
// and a register count, followed by two bytes per written register.
TEST(AnswerCheckTest, FeedbackRequestsThatDoNotAddUpAreRefused) {
  struct Request {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  const Request cases[] = {
      {"empty list", {0, 1, 0, 0, 0, 2, 0, 0x4C}, BRX_NOERROR},
      {"cut block header", {0, 1, 0, 0, 0, 4, 0, 0x4C, 0, 0}, BRX_BAD_REQUEST},
      {"cut write data", {0, 1, 0, 0, 0, 7, 0, 0x4C, 1, 0, 5, 1, 0xFF}, BRX_BAD_REQUEST},
      {"bad direction", {0, 1, 0, 0, 0, 6, 0, 0x4C, 2, 0, 5, 1}, BRX_BAD_REQUEST},
      {"MBAP length off", {0, 1, 0, 0, 0, 9, 0, 0x4C, 0, 0, 5, 1}, BRX_BAD_REQUEST},
      {"other function", {0, 1, 0, 0, 0, 2, 0, 0x03}, BRX_BAD_REQUEST},
      // Reads of 3 x 255 registers would need 1538 bytes of answer.
      {"answer past the frame",
       {0, 1, 0, 0, 0, 14, 0, 0x4C, 0, 0, 1, 255, 0, 1, 0, 255, 0, 2, 0, 255},
       BRX_BAD_REQUEST},
  };
  for (const Request& c : cases) {
    AnswerShape shape;
    // Three reads of 255 registers need 7 header bytes, one function byte and 1530 data bytes,
    // which runs past the frame; an MBAP length of 9 over only 6 real bytes is refused too.
    EXPECT_EQ(FeedbackAnswerShape(c.bytes.data(), c.bytes.size(), BRX_MBFB_FRAME_SIZE, &shape),
              c.code)
        << c.name;
  }
}

TEST(AnswerCheckTest, RegisterAndStreamAnswers) {
  // 13 bytes are 7 of header, function 3, byte count 4 and two registers; a byte count of 2 that
  // disagrees with the two registers asked for is malformed.
  EXPECT_EQ(CheckReadRegistersAnswer(7, 2, Adu(7, {3, 4, 0, 1, 0, 2}).data(), 13), BRX_NOERROR);
  EXPECT_EQ(CheckReadRegistersAnswer(7, 2, Adu(7, {3, 2, 0, 1, 0, 2}).data(), 13),
            BRX_MALFORMED_ANSWER);
  EXPECT_EQ(CheckReadRegistersAnswer(7, 2, Adu(7, {3, 4, 0, 1}).data(), 11), BRX_ANSWER_TOO_SHORT);
  EXPECT_EQ(CheckStreamStartAnswer(7, Adu(7, {0x41, 0x44, 0x7A, 0, 0}).data(), 12), BRX_NOERROR);
  EXPECT_EQ(CheckStreamStopAnswer(7, Adu(7, {0xC3, 4, 0, 203}).data(), 11), BRX_STREAM_NOT_RUNNING);

  uint16_t backlog = 0;
  uint16_t scans = 0;
  // Two scans of two addresses.
  std::vector<uint8_t> pdu = {0x42, 0, 9, 0, 2};
  // Function, two-byte backlog, two-byte scan count, then four bytes per address per scan: 5 + 2 *
  // 2 * 4 = 21 bytes.
  pdu.resize(5 + 2 * 2 * 4, 0);
  const auto good = Adu(7, pdu);
  EXPECT_EQ(CheckStreamReadAnswer(7, 2, 2, good.data(), good.size(), &backlog, &scans),
            BRX_NOERROR);
  EXPECT_EQ(backlog, 9);
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(CheckStreamReadAnswer(7, 1, 2, good.data(), good.size(), &backlog, &scans),
            BRX_MALFORMED_ANSWER);  // more scans than asked for
  // Three addresses per scan would need 24 data bytes and one would need 8, against the 16
  // present.
  EXPECT_EQ(CheckStreamReadAnswer(7, 2, 3, good.data(), good.size(), &backlog, &scans),
            BRX_ANSWER_TOO_SHORT);
  EXPECT_EQ(CheckStreamReadAnswer(7, 2, 1, good.data(), good.size(), &backlog, &scans),
            BRX_ANSWER_TOO_LONG);
}

}  // namespace
}  // namespace morvanem
