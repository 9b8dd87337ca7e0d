/*
 * Checks the register helpers: MakeWriteOp and MakeRawWriteOp fill a FeedbackOp in memory, while
 * the typed writes, ReadFloat, ReadAddressU32 and ConfigureAnalogInput talk to a FakeDevice. The
 * tests decode what the device received with ParseBlocks and compare it with big-endian register
 * data. OnlyRequest reads back a call that should send exactly one request.
 */
#include "src/device/register_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "platform/os/clock.h"
#include "unittests/device/fake_device.h"

namespace provar {
namespace {

using testing::Block;
using testing::FakeDevice;
using testing::ParseBlocks;

class RegisterOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { clock::UseVirtual(); }
  // The blocks of the one request the device received.
  std::vector<Block> OnlyRequest() {
    // Records a failure when there is not exactly one request, but returns the first request's
    // blocks or an empty list, so callers can index safely.
    EXPECT_EQ(device.requests().size(), 1u);
    return device.requests().empty() ? std::vector<Block>{} : ParseBlocks(device.requests()[0]);
  }
  FakeDevice device;
};

struct Conversion {
  uint32_t type;
  double value;
  // type is the op's data type, value the double handed to MakeWriteOp, and stored the bytes
  // expected at the start of the value area.
  std::vector<uint8_t> stored;  // first bytes of the value area, host order
};

TEST_F(RegisterOpsTest, MakeWriteOpStoresTheConvertedValue) {
  // These lambdas give host-order bytes, the way the value area stores them.
  auto u16 = [](uint16_t v) {
    std::vector<uint8_t> b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
  };
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // Fractions are dropped; -1.7 as U16 and both -1.0 and 1e30 as I32 store all-ones bits; a double
  // beyond float range becomes infinity; kTypeNone leaves zeros.
  const Conversion cases[] = {
      {kTypeRaw, 258.9, {2, 0}},
      {kTypeU16, 65535.9, u16(65535)},
      {kTypeU16, -1.7, u16(65535)},
      {kTypeI32, 4000000000.5, u32(4000000000u)},
      {kTypeI32, -1.0, u32(0xFFFFFFFFu)},
      {kTypeI32, 1e30, u32(0xFFFFFFFFu)},
      {kTypeF32, 0.1, f32(0.1f)},
      {kTypeF32, 1e300, f32(std::numeric_limits<float>::infinity())},
      {kTypeNone, 12345.0, u32(0)},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.value);
    FeedbackOp op;
    // Preset to 0x77, so any byte MakeWriteOp fails to set would show, as the zeros for kTypeNone
    // prove.
    op.values[0] = op.values[1] = op.values[2] = op.values[3] = 0x77;
    ASSERT_EQ(MakeWriteOp(&op, 1234, 2, c.type, c.value), &op);
    EXPECT_EQ(op.direction, kOpWrite);
    EXPECT_EQ(op.address, 1234);
    EXPECT_EQ(op.register_count, 2u);
    EXPECT_EQ(op.data_type, c.type);
    EXPECT_EQ(std::vector<uint8_t>(op.values, op.values + c.stored.size()), c.stored);
    // The typed views all start at values, so they share one storage area.
    EXPECT_EQ(static_cast<void*>(op.u16), static_cast<void*>(op.values));
    EXPECT_EQ(static_cast<void*>(op.i32), static_cast<void*>(op.values));
    EXPECT_EQ(static_cast<void*>(op.f32), static_cast<void*>(op.values));
  }
}

// 25 registers copy 50 bytes: values[49] is text[49], which is 50, while values[50] is 0 even
// though text[50] is 51.
TEST_F(RegisterOpsTest, MakeRawWriteOpCopiesTwoBytesPerRegister) {
  uint8_t text[60];
  for (int i = 0; i < 60; ++i) text[i] = static_cast<uint8_t>(i + 1);
  FeedbackOp op;
  MakeRawWriteOp(&op, 5000, 25, text);
  EXPECT_EQ(op.data_type, kTypeRaw);
  EXPECT_EQ(op.direction, kOpWrite);
  EXPECT_EQ(op.values[49], 50);
  EXPECT_EQ(op.values[50], 0);
}

// Each typed write sends one request with one write block of big-endian data, e.g. -2.5f as C0 20
// 00 00, and a count of half the byte length.
TEST_F(RegisterOpsTest, TypedWritesSendOneBlockEach) {
  struct Case {
    const char* name;
    int32_t (*write)(int32_t);
    uint16_t address;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"u16", [](int32_t h) { return WriteU16(h, 3000, 65535); }, 3000, {0xFF, 0xFF}},
      {"u32",
       [](int32_t h) { return WriteU32(h, 3002, 0x12345678); },
       3002,
       {0x12, 0x34, 0x56, 0x78}},
      {"float", [](int32_t h) { return WriteFloat(h, 3004, -2.5f); }, 3004, {0xC0, 0x20, 0, 0}},
      {"2005", [](int32_t h) { return WriteRegister2005(h, 1); }, 2005, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from the earlier total lets each case check that it added exactly one request.
    const size_t before = device.requests().size();
    ASSERT_EQ(c.write(device.handle()), 0);
    ASSERT_EQ(device.requests().size(), before + 1);
    const auto blocks = ParseBlocks(device.requests().back());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].write);
    EXPECT_EQ(blocks[0].address, c.address);
    EXPECT_EQ(blocks[0].count, c.data.size() / 2);
    EXPECT_EQ(blocks[0].data, c.data);
  }
}

TEST_F(RegisterOpsTest, ReadFloatDeliversTheValueOrClearsIt) {
  device.SetRegister(7000, 0x4049);  // 3.140625f
  device.SetRegister(7001, 0x0000);
  float value = -1.0f;
  ASSERT_EQ(ReadFloat(device.handle(), 7000, &value), 0);
  EXPECT_EQ(value, 3.140625f);
  const auto blocks = OnlyRequest();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FALSE(blocks[0].write);
  // A float is read as one block of 2 registers.
  EXPECT_EQ(blocks[0].count, 2);

  // On failure the code comes back and the output is set to 0.
  device.FailRegister(7000, 2400);
  EXPECT_EQ(ReadFloat(device.handle(), 7000, &value), 2400);
  EXPECT_EQ(value, 0.0f);
}

TEST_F(RegisterOpsTest, ReadAddressU32GoesThroughTheLibraryRead) {
  // The two words join high first to 0x000186A0, which is 100000.
  device.SetRegister(60028, 0x0001);
  device.SetRegister(60029, 0x86A0);
  uint32_t value = 0;
  ASSERT_EQ(ReadAddressU32(device.handle(), 60028, &value), 0);
  EXPECT_EQ(value, 100000u);
  ASSERT_EQ(device.requests().size(), 1u);
  // A Modbus TCP read: the first two bytes, the transaction id, are taken from the request itself,
  // then protocol 0, length 6, unit 0, function 0x03, address 0xEA7C (60028) and 2 registers.
  EXPECT_EQ(device.requests()[0],
            (std::vector<uint8_t>{device.requests()[0][0], device.requests()[0][1], 0, 0, 0, 6, 0,
                                  0x03, 0xEA, 0x7C, 0, 2}));

  device.FailRegister(60028, 2501);
  value = 99;
  EXPECT_EQ(ReadAddressU32(device.handle(), 60028, &value), 2501);
  EXPECT_EQ(value, 0u);  // the library left the double at 0
}

TEST_F(RegisterOpsTest, ConfigureAnalogInputWritesFourRegistersInOrder) {
  // Range code 1 goes out first as 0.9f, then 8, then 100 as a float, then 9, all in a single
  // request.
  ASSERT_EQ(ConfigureAnalogInput(device.handle(), 3, 1, 8, 9, 100), 0);
  const auto blocks = OnlyRequest();
  ASSERT_EQ(blocks.size(), 4u);
  const uint16_t addresses[] = {40006, 41503, 42006, 41003};
  const std::vector<uint8_t> data[] = {
      {0x3F, 0x66, 0x66, 0x66}, {0, 8}, {0x42, 0xC8, 0, 0}, {0, 9}};  // 0.9f, 8, 100.0f, 9
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(blocks[i].write);
    EXPECT_EQ(blocks[i].address, addresses[i]);
    EXPECT_EQ(blocks[i].data, data[i]);
  }
}

TEST_F(RegisterOpsTest, ConfigureAnalogInputRangesAndRefusals) {
  const uint8_t ranges[][4] = {{0x41, 0x1E, 0x66, 0x66},   // 9.9f
                               {0x3F, 0x66, 0x66, 0x66},   // 0.9f
                               {0x3D, 0xB8, 0x51, 0xEC},   // 0.09f
                               {0x3C, 0x13, 0x74, 0xBC}};  // 0.009f
  // Range codes 0 to 3 choose 9.9, 0.9, 0.09 and 0.009; only the first block is compared here.
  for (int code = 0; code < 4; ++code) {
    ASSERT_EQ(ConfigureAnalogInput(device.handle(), 0, code, 1, 2, 3), 0);
    const auto blocks = ParseBlocks(device.requests().back());
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].data, std::vector<uint8_t>(ranges[code], ranges[code] + 4)) << code;
  }
  const size_t sent = device.requests().size();
  // Bad range codes and a negative first argument are refused before anything is sent, so the
  // request count does not change.
  EXPECT_EQ(ConfigureAnalogInput(device.handle(), 0, 4, 1, 2, 3), kBadRangeCode);
  EXPECT_EQ(ConfigureAnalogInput(device.handle(), 0, -1, 1, 2, 3), kBadRangeCode);
  EXPECT_EQ(ConfigureAnalogInput(device.handle(), -5, 0, 1, 2, 3), kBadRegisterCount);
  EXPECT_EQ(device.requests().size(), sent);
}

}  // namespace
}  // namespace provar
