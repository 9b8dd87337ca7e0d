// The firmware component: the restart register and what a fresh unit's image info pages hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench/k4/device.h"
#include "platform/os/clock.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4::testing {
namespace {

// The restart register takes a 32-bit value across two registers and is write-only, so reading it
// is refused with exception 2.
constexpr uint16_t kRestartRegister = 61996;
// Writing this value restarts the unit and raises its epoch by one; another value, such as this
// plus one, is refused with exception 3 and nothing restarts.
constexpr uint32_t kRestartValue = 0x7A3E5B08;
constexpr uint32_t kRecoveryInfoKey = 0x7C2E94B1;

// The first 32 bytes of the recovery info page, read through the flash port as a host would.
std::vector<uint8_t> ReadRecoveryInfo(VirtualK4& k4) {
  // The key at 61800 opens the recovery region, 61810 points at the recovery info page, and 16
  // registers from 61812 return 32 bytes.
  Answer a = k4.Send(
      FeedbackFrame().WriteU32(61800, kRecoveryInfoKey).WriteU32(61810, 0x382000).Read(61812, 16));
  EXPECT_TRUE(a.ok());
  return a.data;
}

TEST(FirmwareModel, FreshUnitCarriesARecoveryImageOfAtLeast0_6606) {
  for (Model model : {Model::kK4, Model::kK4Pro}) {
    VirtualK4 k4(model);
    std::vector<uint8_t> info = ReadRecoveryInfo(k4);
    ASSERT_EQ(info.size(), 32u);
    EXPECT_EQ(std::string(info.begin(), info.begin() + 4), "TZNB");
    // The id and the version float are stored most significant byte first, so they are put
    // together big-endian before comparing or calling BitsToFloat.
    uint32_t id =
        uint32_t{info[4]} << 24 | uint32_t{info[5]} << 16 | uint32_t{info[6]} << 8 | info[7];
    EXPECT_EQ(id, 200058021u);
    uint32_t bits =
        uint32_t{info[8]} << 24 | uint32_t{info[9]} << 16 | uint32_t{info[10]} << 8 | info[11];
    EXPECT_GE(BitsToFloat(bits), 0.6606f);
  }
}

TEST(FirmwareModel, RestartValueAnswersThenDeviceIsDownForAWhile) {
  VirtualK4 k4;
  const uint64_t epoch = k4.device().epoch();
  EXPECT_TRUE(k4.WriteU32(kRestartRegister, kRestartValue));
  EXPECT_EQ(k4.device().epoch(), epoch + 1);  // connections of the old power cycle drop
  EXPECT_TRUE(k4.device().IsDown());
  // While the unit is down, a request gets no answer at all, not an exception.
  EXPECT_TRUE(k4.Exchange(FeedbackFrame().Read(60004, 2).Build()).empty());
  // With the default down time, the unit is still down at 7900 ms and up again at 8100 ms.
  clock::AdvanceVirtualMs(7900);
  EXPECT_TRUE(k4.device().IsDown());
  clock::AdvanceVirtualMs(200);
  EXPECT_FALSE(k4.device().IsDown());
  float firmware = 0.0f;
  EXPECT_TRUE(k4.ReadFloat(60004, &firmware));
  EXPECT_GT(firmware, 0.0f);
}

TEST(FirmwareModel, OtherValuesAreRefusedWithoutRestart) {
  VirtualK4 k4;
  const uint64_t epoch = k4.device().epoch();
  Answer a = k4.Send(FeedbackFrame().WriteU32(kRestartRegister, kRestartValue + 1));
  EXPECT_EQ(a.exception, 3);
  EXPECT_EQ(k4.device().epoch(), epoch);
  EXPECT_FALSE(k4.device().IsDown());
  // Write-only: nothing to read back.
  EXPECT_EQ(k4.Send(FeedbackFrame().Read(kRestartRegister, 2)).exception, 2);
}

TEST(FirmwareModel, RestartDownTimeFault) {
  // The restart-down fault sets the down time: still down at 29000 ms, up at 30000 ms.
  VirtualK4 k4(Model::kK4Pro, {"restart-down=30000"});
  EXPECT_TRUE(k4.WriteU32(kRestartRegister, kRestartValue));
  clock::AdvanceVirtualMs(29000);
  EXPECT_TRUE(k4.device().IsDown());
  clock::AdvanceVirtualMs(1000);
  EXPECT_FALSE(k4.device().IsDown());
}

}  // namespace
}  // namespace provar::k4::testing
