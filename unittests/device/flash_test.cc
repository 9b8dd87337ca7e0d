/*
 * Checks the flash helpers FlashWrite, FlashRead, FlashErase and FlashUpdate against a FakeDevice
 * that logs each request and holds a simulated flash. ParseBlocks splits a logged request into
 * register blocks, so each test can check the address, register count and data the helper sent.
 * Every request starts by writing kKey to the key register, and reads and writes move data in
 * 32-byte chunks. SetUp puts the clock into virtual mode before each test, and each test uses the
 * fixture's own device unless it builds a fresh one.
 */
#include "src/device/flash.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "unittests/device/fake_device.h"

namespace provar {
namespace {

using testing::Block;
using testing::FakeDevice;
using testing::ParseBlocks;

// Sent as four big-endian bytes to the key register ahead of each flash operation.
constexpr uint32_t kKey = kKeyCalibrationLog;
// Base of the page used by every test; FlashUpdate treats the 4096 bytes from here as one page,
// read as 128 chunks of 32.
constexpr uint32_t kPage = 0x3C7000;
constexpr uint16_t kKeyRegister = 61800;
// The pointer holds a 32-bit address, so it spans two 16-bit registers and the data register sits
// two above it.
constexpr uint16_t kPointerRegister = 61810;
constexpr uint16_t kDataRegister = 61812;
constexpr uint16_t kEraseRegister = 61820;
constexpr uint16_t kProgramRegister = 61830;

// Big-endian bytes as the device expects them, e.g. 0x3C7000 gives 00 3C 70 00.
std::vector<uint8_t> Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Consecutive bytes differ by 7, wrapping modulo 256, so a chunk copied from the wrong offset
// shows up; Pattern(3, 3) is 03 0A 11.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  return bytes;
}

class FlashTest : public ::testing::Test {
 protected:
  // Switches the clock to virtual mode before each test.
  void SetUp() override { clock::UseVirtual(); }
  FakeDevice device;
};

// 70 bytes split into chunks of 32, 32 and 6, one request each; the program block counts half the
// chunk plus two registers for its 4-byte address, so 18, 18 and 5.
TEST_F(FlashTest, WriteSendsChunksOf32WithTheirAddress) {
  const auto data = Pattern(70, 3);
  ASSERT_EQ(FlashWrite(device.handle(), kKey, kPage + 0x100, 70, data.data()), 0);
  ASSERT_EQ(device.requests().size(), 3u);
  const size_t sizes[] = {32, 32, 6};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto blocks = ParseBlocks(device.requests()[i]);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, kKeyRegister);
    EXPECT_EQ(blocks[0].data, Be32(kKey));
    EXPECT_EQ(blocks[1].address, kProgramRegister);
    EXPECT_EQ(blocks[1].count, sizes[i] / 2 + 2);
    // Program data is the chunk's big-endian address followed by its bytes; the second chunk goes
    // to kPage + 0x120.
    std::vector<uint8_t> expected = Be32(kPage + 0x100 + 32 * static_cast<uint32_t>(i));
    expected.insert(
        expected.end(), data.begin() + 32 * static_cast<std::ptrdiff_t>(i),
        data.begin() + 32 * static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(sizes[i]));
    EXPECT_EQ(blocks[1].data, expected);
  }
  for (uint32_t i = 0; i < 70; ++i) ASSERT_EQ(device.FlashByte(kPage + 0x100 + i), data[i]);
  // The byte after the written span keeps the fake flash's erased value.
  EXPECT_EQ(device.FlashByte(kPage + 0x100 + 70), 0xFF);

  // An odd length of 7 is refused with 1 before any request is sent, so the count stays at 3.
  EXPECT_EQ(FlashWrite(device.handle(), kKey, kPage, 7, data.data()), 1);
  EXPECT_EQ(device.requests().size(), 3u);
}

TEST_F(FlashTest, WriteStopsAtTheFirstFailingChunk) {
  // From here the program register answers 2600; the first chunk fails, and FlashWrite returns
  // that code without sending the second chunk.
  device.FailRegister(kProgramRegister, 2600);
  const auto data = Pattern(64, 1);
  EXPECT_EQ(FlashWrite(device.handle(), kKey, kPage, 64, data.data()), 2600);
  EXPECT_EQ(device.requests().size(), 1u);
}

// 100 bytes hold only 3 whole chunks, so 96 bytes are filled and the last 4 keep their 0xEE; that
// is one set-up request plus 3 chunk requests.
TEST_F(FlashTest, ReadFillsWholeChunksOnly) {
  const auto stored = Pattern(128, 9);
  device.SetFlash(kPage, stored);
  std::vector<uint8_t> out(100, 0xEE);
  ASSERT_EQ(FlashRead(device.handle(), kKey, kPage, 100, out.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 96),
            std::vector<uint8_t>(stored.begin(), stored.begin() + 96));
  EXPECT_EQ(out[96], 0xEE);
  ASSERT_EQ(device.requests().size(), 4u);

  // The set-up writes the key and the pointer, then reads both back.
  const auto setup = ParseBlocks(device.requests()[0]);
  ASSERT_EQ(setup.size(), 4u);
  EXPECT_TRUE(setup[0].write);
  EXPECT_EQ(setup[0].address, kKeyRegister);
  EXPECT_EQ(setup[0].data, Be32(kKey));
  EXPECT_TRUE(setup[1].write);
  EXPECT_EQ(setup[1].address, kPointerRegister);
  EXPECT_EQ(setup[1].data, Be32(kPage));
  EXPECT_FALSE(setup[2].write);
  EXPECT_EQ(setup[2].address, kKeyRegister);
  EXPECT_FALSE(setup[3].write);
  EXPECT_EQ(setup[3].address, kPointerRegister);
  // Each chunk moves the pointer to its address, then reads 16 registers, which is 32 bytes.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto chunk = ParseBlocks(device.requests()[1 + i]);
    ASSERT_EQ(chunk.size(), 2u);
    EXPECT_EQ(chunk[0].address, kPointerRegister);
    EXPECT_EQ(chunk[0].data, Be32(kPage + 32 * i));
    EXPECT_FALSE(chunk[1].write);
    EXPECT_EQ(chunk[1].address, kDataRegister);
    EXPECT_EQ(chunk[1].count, 16);
  }
}

TEST_F(FlashTest, ReadRestartsOnBusyFlashWithinItsBound) {
  device.SetFlash(kPage, Pattern(64, 5));
  // The fake answers busy for this many chunk reads, the most FlashRead will restart, so the read
  // still succeeds. The key register shows up twice in each attempt, once written and once read
  // back.
  device.SetBusyChunkReads(kFlashReadRestarts);
  std::vector<uint8_t> out(64);
  ASSERT_EQ(FlashRead(device.handle(), kKey, kPage, 64, out.data()), 0);
  EXPECT_EQ(out, Pattern(64, 5));
  // Each restart begins again with the pointer set-up.
  EXPECT_EQ(device.CountBlocks(kKeyRegister), 2 * (kFlashReadRestarts + 1));
}

TEST_F(FlashTest, ReadGivesUpOnFlashThatStaysBusy) {
  // Busy for far longer than the bound: the data register is read once per attempt,
  // kFlashReadRestarts + 1 times, before BRX_FLASH_BUSY is returned.
  device.SetBusyChunkReads(1000);
  std::vector<uint8_t> out(32);
  EXPECT_EQ(FlashRead(device.handle(), kKey, kPage, 32, out.data()), BRX_FLASH_BUSY);
  EXPECT_EQ(device.CountBlocks(kDataRegister), kFlashReadRestarts + 1);
}

TEST_F(FlashTest, ReadPassesOtherCodesAtOnce) {
  // Any code other than busy ends the read after its one request.
  device.FailRegister(kPointerRegister, 2700);
  std::vector<uint8_t> out(32);
  EXPECT_EQ(FlashRead(device.handle(), kKey, kPage, 32, out.data()), 2700);
  EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(FlashTest, ReadDoesNotRestartOnBusySetUp) {
  // Only the chunk reads restart on a busy flash; a failed set-up ends the read with its code.
  device.FailRegister(kKeyRegister, BRX_FLASH_BUSY);
  std::vector<uint8_t> out(32);
  EXPECT_EQ(FlashRead(device.handle(), kKey, kPage, 32, out.data()), BRX_FLASH_BUSY);
  EXPECT_EQ(device.requests().size(), 1u);
}

// Erase sends the key, then the page address to the erase register; the marked byte reads 0xFF
// afterwards, and a failure code comes back unchanged.
TEST_F(FlashTest, ErasePassesItsCodeOn) {
  device.SetFlash(kPage, {0x00});
  ASSERT_EQ(FlashErase(device.handle(), kKey, kPage), 0);
  EXPECT_EQ(device.FlashByte(kPage), 0xFF);
  const auto blocks = ParseBlocks(device.requests()[0]);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data, Be32(kKey));
  EXPECT_EQ(blocks[1].address, kEraseRegister);
  EXPECT_EQ(blocks[1].data, Be32(kPage));
  device.FailRegister(kEraseRegister, 2800);
  EXPECT_EQ(FlashErase(device.handle(), kKey, kPage), 2800);
}

// erase and write say whether FlashUpdate should erase the page and whether it should program it.
struct UpdateCase {
  const char* name;
  std::vector<uint8_t> old_bytes;
  std::vector<uint8_t> new_bytes;
  bool erase;
  bool write;
};

TEST_F(FlashTest, UpdateErasesAndWritesOnlyWhenNeeded) {
  // An erase is needed only when a new byte sets a bit that is clear in the old one: 0x0F to 0x00
  // and 0xFF to 0xF0 only clear bits, 0x0F to 0x1F sets bit 4, and erased 0xFF bytes accept any
  // value.
  const UpdateCase cases[] = {
      {"equal data", {0x12, 0x34}, {0x12, 0x34}, false, false},
      {"only clears bits", {0x0F, 0xFF}, {0x00, 0xF0}, false, true},
      {"sets a bit", {0x0F, 0x00}, {0x1F, 0x00}, true, true},
      {"erased flash", {0xFF, 0xFF}, {0xA5, 0x5A}, false, true},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device per case starts with an empty request log, so the block counts cover this
    // case only.
    FakeDevice fresh;
    fresh.SetFlash(kPage, Pattern(4096, 1));
    fresh.SetFlash(kPage + 0x800, c.old_bytes);
    ASSERT_EQ(FlashUpdate(fresh.handle(), kKey, kPage + 0x800, 2, c.new_bytes.data()), 0);
    // The whole page is read, 128 chunks of 32, even for a 2-byte span.
    EXPECT_EQ(fresh.CountBlocks(kDataRegister), 128);
    EXPECT_EQ(fresh.CountBlocks(kEraseRegister), c.erase ? 1 : 0);
    EXPECT_EQ(fresh.CountBlocks(kProgramRegister), c.write ? 128 : 0);
    // 129 is one set-up plus 128 chunk reads; an erase adds one request, and a write reprograms
    // the whole page in 128 chunks.
    EXPECT_EQ(fresh.requests().size(), 129u + (c.erase ? 1 : 0) + (c.write ? 128 : 0));
    const auto pattern = Pattern(4096, 1);
    // Outside the span every byte keeps the pattern, even after the erase case wiped the page.
    for (uint32_t i = 0; i < 4096; ++i) {
      const uint8_t expected = i == 0x800   ? c.new_bytes[0]
                               : i == 0x801 ? c.new_bytes[1]
                                            : pattern[i];
      ASSERT_EQ(fresh.FlashByte(kPage + i), expected) << i;
    }
  }
}

// 4090 + 8 = 4098 runs past 4096, so it is refused with 1 and nothing is sent; 4090 + 6 ends
// exactly at the page end and is accepted.
TEST_F(FlashTest, UpdateRefusesSpansThatCrossThePage) {
  const auto data = Pattern(8, 2);
  EXPECT_EQ(FlashUpdate(device.handle(), kKey, kPage + 4090, 8, data.data()), 1);
  EXPECT_TRUE(device.requests().empty());
  EXPECT_EQ(FlashUpdate(device.handle(), kKey, kPage + 4090, 6, data.data()), 0);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(device.FlashByte(kPage + 4090 + i), data[i]);
}

TEST_F(FlashTest, UpdateStopsWhenTheEraseFails) {
  device.SetFlash(kPage, {0x00});
  // The stored 0x00 must become 0x01, a bit set, so an erase is needed; its failure code is
  // returned and nothing is programmed.
  device.FailRegister(kEraseRegister, 2900);
  const uint8_t one = 0x01;
  EXPECT_EQ(FlashUpdate(device.handle(), kKey, kPage, 1, &one), 2900);
  EXPECT_EQ(device.CountBlocks(kProgramRegister), 0);
}

TEST_F(FlashTest, UpdatePassesAReadFailureOn) {
  // The page read fails first, so the code is returned before any erase or programming.
  device.FailRegister(kDataRegister, 3000);
  const uint8_t zero = 0;
  EXPECT_EQ(FlashUpdate(device.handle(), kKey, kPage, 1, &zero), 3000);
  EXPECT_EQ(device.CountBlocks(kProgramRegister), 0);
}

}  // namespace
}  // namespace provar
