/*
 * Tests the feedback frame packer and FeedbackTransaction against FakeDevice. Frames are checked
 * byte for byte, read data are unpacked into each operation's value area in list order, and device
 * exceptions and malformed lists come back as codes. Lists that break the register, type or frame
 * rules are refused before any request goes out, while a response that exactly fills the frame is
 * accepted.
 */
#include "src/device/feedback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/os/clock.h"
#include "src/device/register_ops.h"
#include "unittests/device/fake_device.h"

namespace provar {
namespace {

using testing::FakeDevice;

// Packs the list into a frame of kFrameSize bytes and returns only the bytes used.
std::vector<uint8_t> Pack(int32_t count, const FeedbackOp* ops) {
  uint8_t frame[kFrameSize];
  size_t length = 0;
  EXPECT_EQ(PackFeedbackFrame(count, ops, frame, &length), 0);
  return std::vector<uint8_t>(frame, frame + length);
}

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override { clock::UseVirtual(); }
};

TEST_F(FeedbackTest, FramesAreByteExact) {
  // An empty list still sends the header and function 76; its length of 2 covers the unit byte and
  // the function.
  EXPECT_EQ(Pack(0, nullptr), (std::vector<uint8_t>{0, 0, 0, 0, 0, 2, 0, 0x4C}));

  FeedbackOp reads[2];
  MakeReadOp(&reads[0], 60000, 2, kTypeI32);
  MakeReadOp(&reads[1], 60010, 2, kTypeI32);
  // Each read block holds direction 0, the address high byte first (60000 is 0xEA60) and the
  // register count. At 4 bytes each, the length is 2 + 8 = 10.
  EXPECT_EQ(Pack(2, reads),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 10, 0, 0x4C, 0, 0xEA, 0x60, 2, 0, 0xEA, 0x6A, 2}));

  FeedbackOp op;
  MakeWriteOp(&op, 4008, 2, kTypeF32, 1.0);
  // A float write carries the IEEE single-precision bits of 1.0, 0x3F800000, with the high byte
  // first.
  EXPECT_EQ(Pack(1, &op), (std::vector<uint8_t>{0, 0, 0, 0, 0, 10, 0, 0x4C, 1, 0x0F, 0xA8, 2, 0x3F,
                                                0x80, 0x00, 0x00}));

  // Three registers of type 2: one 32-bit value, then two zero bytes.
  MakeWriteOp(&op, 100, 3, kTypeI32, 0x01020304);
  EXPECT_EQ(Pack(1, &op),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 12, 0, 0x4C, 1, 0, 100, 3, 1, 2, 3, 4, 0, 0}));

  MakeWriteOp(&op, 7, 2, kTypeU16, 0);
  // U16 values come from the u16 view, each sent high byte first.
  op.u16[0] = 0xABCD;
  op.u16[1] = 0x0102;
  EXPECT_EQ(Pack(1, &op),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 10, 0, 0x4C, 1, 0, 7, 2, 0xAB, 0xCD, 0x01, 0x02}));

  // Type 4 writes zero bytes whatever the value area holds.
  MakeWriteOp(&op, 9, 1, kTypeNone, 0);
  op.values[0] = 0x55;
  EXPECT_EQ(Pack(1, &op), (std::vector<uint8_t>{0, 0, 0, 0, 0, 8, 0, 0x4C, 1, 0, 9, 1, 0, 0}));
}

TEST_F(FeedbackTest, ReadsTakeTheirBytesInListOrder) {
  FakeDevice device;
  device.SetRegister(60000, 0x1234);
  device.SetRegister(60001, 0x5678);
  device.SetRegister(60010, 0x9ABC);
  device.SetRegister(60011, 0xDEF0);
  device.SetRegister(300, 0x0102);
  device.SetRegister(400, 0x3F80);  // 1.0f
  device.SetRegister(401, 0x0000);
  FeedbackOp ops[5];
  MakeReadOp(&ops[0], 60000, 2, kTypeI32);
  MakeWriteOp(&ops[1], 500, 1, kTypeU16, 77);
  MakeReadOp(&ops[2], 60010, 2, kTypeI32);
  MakeReadOp(&ops[3], 300, 1, kTypeU16);
  MakeReadOp(&ops[4], 400, 2, kTypeF32);
  // All five operations go out in one request, with the write among them.
  ASSERT_EQ(FeedbackTransaction(device.handle(), 5, ops), 0);
  // Two registers combine high word first, so 0x1234 and 0x5678 give 0x12345678.
  EXPECT_EQ(static_cast<uint32_t>(ops[0].i32[0]), 0x12345678u);
  EXPECT_EQ(static_cast<uint32_t>(ops[2].i32[0]), 0x9ABCDEF0u);
  EXPECT_EQ(ops[3].u16[0], 258);
  EXPECT_EQ(ops[4].f32[0], 1.0f);
  EXPECT_EQ(device.Register(500), 77);
  ASSERT_EQ(device.requests().size(), 1u);
}

TEST_F(FeedbackTest, FailedCallLeavesReadsAsTheyWereAndPassesTheCode) {
  FakeDevice device;
  device.SetRegister(10, 0x1111);
  device.FailRegister(20, 4321);
  FeedbackOp ops[2];
  MakeReadOp(&ops[0], 10, 1, kTypeU16);
  MakeReadOp(&ops[1], 20, 1, kTypeU16);
  ops[0].u16[0] = 0xBEEF;
  ops[1].u16[0] = 0xCAFE;
  // The transaction returns the device code from the exception answer and fills no read, not even
  // the one for register 10.
  EXPECT_EQ(FeedbackTransaction(device.handle(), 2, ops), 4321);
  EXPECT_EQ(ops[0].u16[0], 0xBEEF);
  EXPECT_EQ(ops[1].u16[0], 0xCAFE);
}

struct Refusal {
  const char* name;
  int32_t direction;
  int32_t address;
  uint32_t count;
  uint32_t type;
  int copies;
  int32_t code;
};

TEST_F(FeedbackTest, BadListsAreRefusedBeforeAnythingIsSent) {
  const Refusal cases[] = {
      {"type above 4", kOpWrite, 10, 1, 5, 1, kBadDataType},
      {"read type above 4", kOpRead, 10, 1, 7, 1, kBadDataType},
      {"zero registers", kOpRead, 10, 0, kTypeU16, 1, kBadRegisterCount},
      {"256 registers", kOpWrite, 10, 256, kTypeRaw, 1, kBadRegisterCount},
      {"negative address", kOpRead, -1, 1, kTypeU16, 1, kBadRegisterCount},
      {"address past 65535", kOpRead, 65536, 1, kTypeU16, 1, kBadRegisterCount},
      {"odd 32-bit read", kOpRead, 10, 3, kTypeI32, 1, kMisalignedRead},
      {"odd float read", kOpRead, 10, 1, kTypeF32, 1, kMisalignedRead},
      {"read without values", kOpRead, 10, 2, kTypeNone, 1, kMisalignedRead},
      // 8 + 3 x (4 + 510) bytes of request.
      {"request past the frame", kOpWrite, 10, 255, kTypeRaw, 3, kFrameOverflow},
      // 8 + 1530 bytes of response.
      {"response past the frame", kOpRead, 10, 255, kTypeRaw, 3, kFrameOverflow},
  };
  FakeDevice device;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackOp ops[3];
    // Each case starts from a read operation and then sets its direction. A marker byte shows
    // whether the value area was touched.
    for (int i = 0; i < c.copies; ++i) {
      MakeReadOp(&ops[i], c.address, c.count, c.type);
      ops[i].direction = c.direction;
      ops[i].values[0] = 0x5A;
    }
    // Refusal comes before anything is unpacked or sent, as the marker check and the empty request
    // list below show.
    EXPECT_EQ(FeedbackTransaction(device.handle(), c.copies, ops), c.code);
    EXPECT_EQ(ops[0].values[0], 0x5A);
  }
  // A negative count, and a null list with a positive count, are both refused.
  EXPECT_EQ(FeedbackTransaction(device.handle(), -1, nullptr), kBadOperationList);
  EXPECT_EQ(FeedbackTransaction(device.handle(), 2, nullptr), kBadOperationList);
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(FeedbackTest, ResponseThatExactlyFillsTheFrameIsAllowed) {
  FakeDevice device;
  device.SetRegister(1000 + 253, 0x0A0B);
  FeedbackOp ops[3];
  MakeReadOp(&ops[0], 1000, 255, kTypeRaw);
  MakeReadOp(&ops[1], 2000, 255, kTypeRaw);
  MakeReadOp(&ops[2], 1000, 254, kTypeRaw);  // 8 + 1528 = 1536 bytes of response
  ASSERT_EQ(FeedbackTransaction(device.handle(), 3, ops), 0);
  // Register 1253 is the 254th register of the third read, so its bytes sit at offset 253 × 2 =
  // 506.
  EXPECT_EQ(ops[2].values[506], 0x0A);
  EXPECT_EQ(ops[2].values[507], 0x0B);

  // Write data count toward the request only: 1040 bytes of request, 518 of response.
  uint8_t text[510] = {};
  MakeRawWriteOp(&ops[0], 3000, 255, text);
  MakeRawWriteOp(&ops[1], 4000, 255, text);
  MakeReadOp(&ops[2], 1000, 255, kTypeRaw);
  // The request is 8 + 2 × (4 + 510) + 4 = 1040 bytes, while only the read's 510 data bytes come
  // back.
  EXPECT_EQ(FeedbackTransaction(device.handle(), 3, ops), 0);
}

TEST_F(FeedbackTest, UnpackIgnoresCopiedViews) {
  // A copied operation keeps the views of its original; its read data still land in its own
  // value area and the original stays untouched.
  FakeDevice device;
  device.SetRegister(30, 0x0304);
  FeedbackOp original;
  MakeReadOp(&original, 30, 1, kTypeU16);
  FeedbackOp copy = original;
  ASSERT_EQ(FeedbackTransaction(device.handle(), 1, &copy), 0);
  uint16_t got;
  // The bytes are read straight from the value area, not through a view.
  std::memcpy(&got, copy.values, sizeof got);
  EXPECT_EQ(got, 0x0304);
  EXPECT_EQ(original.u16[0], 0);
}

}  // namespace
}  // namespace provar
