// Identity registers: nominal values that pass the station's rules, the faults that break each
// rule, serial and MAC latched at power-up, name, startup settings, clock, soft reset.
#include "bench/k4/identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/flash_layout.h"
#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4::testing {
namespace {

// Written to 61800 ahead of a flash write (Program) or a recovery-info read (ReadIdentity). Both
// values are used as they stand.
constexpr uint32_t kIdentityKey = 0x6C1D93F2;
constexpr uint32_t kRecoveryKey = 0x7C2E94B1;

// The identity values as the station sees them, gathered from one frame of reads plus a second
// info exchange.
struct Reported {
  float product_id;
  float firmware;
  float bootstrap;
  uint32_t flash_chip;
  uint32_t options;
  float wifi;
  float recovery;
  uint32_t startup;
  uint32_t serial;
  uint64_t mac;
};

Reported ReadIdentity(VirtualK4& k4) {
  Reported r{};
  // All nine reads go in one frame, and the answer's words lie back to back. Each value's word
  // index is therefore the sum of the counts before it: eight reads of 2 words put the MAC read at
  // word 16.
  Answer a = k4.Send(FeedbackFrame()
                         .Read(60000, 2)
                         .Read(60004, 2)
                         .Read(60006, 2)
                         .Read(60040, 2)
                         .Read(60010, 2)
                         .Read(60008, 2)
                         .Read(49000, 2)
                         .Read(60028, 2)
                         .Read(60020, 4));
  EXPECT_TRUE(a.ok());
  r.product_id = a.Float(0);
  r.firmware = a.Float(2);
  r.bootstrap = a.Float(4);
  r.flash_chip = a.U32(6);
  r.options = a.U32(8);
  r.wifi = a.Float(10);
  r.startup = a.U32(12);
  r.serial = a.U32(14);
  // Of the four words read from 60020, the first must be zero. The MAC is the next three words, 48
  // bits, high word first.
  EXPECT_EQ(a.Word(16), 0);
  r.mac = (uint64_t{a.Word(17)} << 32) | (uint64_t{a.Word(18)} << 16) | a.Word(19);
  // Second frame: the recovery key to 61800, 0x382000 to 61810, then 16 registers from 61812. The
  // recovery version is the float at word 4.
  Answer info = k4.Send(
      FeedbackFrame().WriteU32(61800, kRecoveryKey).WriteU32(61810, 0x382000).Read(61812, 16));
  EXPECT_TRUE(info.ok());
  r.recovery = info.Float(4);  // bytes 8..11
  return r;
}

// The station's rules, as numbers: each returns true when the value passes.
bool ProductIdPasses(float id) { return std::fabs(static_cast<double>(id) - 4.0) <= 0.00001; }
// Chips 74 and 66 each have their own bootstrap limit, and every other chip fails.
bool ChipAndBootstrapPass(uint32_t chip, float bs) {
  const double b = bs;
  if (chip == 74) return b <= 0.9401;
  if (chip == 66) return b >= 0.9409 && b >= 0.94999;
  return false;
}
bool FirmwarePasses(float fw) { return std::fabs(static_cast<double>(fw) - 1.0218) <= 0.00001; }

TEST(Identity, FreshUnitsPassEveryIdentityRule) {
  // Both models must pass. Only the Pro is expected to set option bits 1 and 8 and report a WiFi
  // version.
  for (Model model : {Model::kK4Pro, Model::kK4}) {
    SCOPED_TRACE(ModelName(model));
    VirtualK4 k4(model);
    Reported r = ReadIdentity(k4);
    EXPECT_TRUE(ProductIdPasses(r.product_id));
    EXPECT_TRUE(ChipAndBootstrapPass(r.flash_chip, r.bootstrap));
    EXPECT_TRUE(FirmwarePasses(r.firmware));
    EXPECT_GE(static_cast<double>(r.recovery), 0.6606);
    EXPECT_EQ(r.startup, 1u);
    EXPECT_EQ(r.serial, kDefaultSerial);
    EXPECT_EQ(r.mac, kDefaultMac);
    if (model == Model::kK4Pro) {
      EXPECT_EQ(r.options & 1u, 1u);
      EXPECT_EQ(r.options & 8u, 8u);
      EXPECT_GE(static_cast<double>(r.wifi), 3.1199);
    } else {
      EXPECT_EQ(r.options & 1u, 0u);
    }
  }
}

// A fault string together with the predicate for the rule it targets.
struct FaultCase {
  const char* fault;
  bool (*still_passes)(const Reported&);  // the rule the fault must break
};

TEST(Identity, EachFaultBreaksItsRule) {
  const FaultCase cases[] = {
      {"wrong-product-id", [](const Reported& r) { return ProductIdPasses(r.product_id); }},
      {"wrong-product-id=4.00002", [](const Reported& r) { return ProductIdPasses(r.product_id); }},
      {"wrong-bs",
       [](const Reported& r) { return ChipAndBootstrapPass(r.flash_chip, r.bootstrap); }},
      {"wrong-bs=0.9420",
       [](const Reported& r) { return ChipAndBootstrapPass(r.flash_chip, r.bootstrap); }},
      {"flash-chip=74",
       [](const Reported& r) { return ChipAndBootstrapPass(r.flash_chip, r.bootstrap); }},
      {"flash-chip=70",
       [](const Reported& r) { return ChipAndBootstrapPass(r.flash_chip, r.bootstrap); }},
      {"old-fw", [](const Reported& r) { return FirmwarePasses(r.firmware); }},
      {"old-wifi", [](const Reported& r) { return static_cast<double>(r.wifi) >= 3.1199; }},
      {"no-sd", [](const Reported& r) { return (r.options & 8u) != 0; }},
      {"non-factory", [](const Reported& r) { return r.startup == 1; }},
      {"recovery-version=0.6", [](const Reported& r) { return r.recovery >= 0.6606f; }},
      {"serial-mismatch", [](const Reported& r) { return r.serial == kDefaultSerial; }},
      {"bad-mac", [](const Reported& r) { return r.mac == kDefaultMac; }},
      {"bad-mac=0A5DC3001FFF", [](const Reported& r) { return r.mac >= kDefaultMac; }},
  };
  // Each fault gets a fresh unit so that faults never combine. The predicate must come out false
  // on what that unit reports.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    VirtualK4 k4({.faults = {c.fault}});
    EXPECT_FALSE(c.still_passes(ReadIdentity(k4)));
  }
}

// Sends one flash write frame: the identity key to 61800, then the 4-byte big-endian flash address
// followed by the data, written to 61830.
Answer Program(VirtualK4& k4, uint32_t address, std::vector<uint8_t> data) {
  // Built by appending into reserved room: GCC 12 sees a false out-of-bounds copy (-Warray-bounds)
  // in an initializer list followed by insert.
  std::vector<uint8_t> payload;
  payload.reserve(4 + data.size());
  for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<uint8_t>(address >> shift));
  payload.insert(payload.end(), data.begin(), data.end());
  return k4.Send(FeedbackFrame().WriteU32(61800, kIdentityKey).WriteBytes(61830, payload));
}

TEST(Identity, SerialAndMacAreLatchedAtPowerUp) {
  VirtualK4 k4;
  // 520012345 = 0x1EFEC239, least significant byte first in the record.
  ASSERT_TRUE(
      Program(k4, kSerialRecord, {0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x39, 0xC2, 0xFE, 0x1E})
          .ok());
  // The MAC record is two zero bytes followed by the six MAC bytes, high first. These match
  // 0x0A5DC3002001 read after the reset.
  ASSERT_TRUE(Program(k4, kMacRecord, {0, 0, 0x0A, 0x5D, 0xC3, 0x00, 0x20, 0x01}).ok());
  // Until the next power-up the registers still show what was latched.
  Reported before = ReadIdentity(k4);
  EXPECT_EQ(before.serial, kDefaultSerial);
  EXPECT_EQ(before.mac, kDefaultMac);
  // epoch counts power-ups; the soft reset below must raise it by exactly one.
  const uint64_t epoch = k4.device().epoch();
  ASSERT_TRUE(k4.WriteU32(61994, 0));  // soft reset: answered, then the unit starts over
  EXPECT_EQ(k4.device().epoch(), epoch + 1);
  Reported after = ReadIdentity(k4);
  // Only after the restart do the registers show the newly programmed records.
  EXPECT_EQ(after.serial, 520012345u);
  EXPECT_EQ(after.mac, 0x0A5DC3002001u);
  // The library's typed read (function 3) sees the same.
  Answer a = ParseAnswer(k4.Exchange(ReadHoldingFrame(60028, 2)));
  EXPECT_EQ((uint32_t{a.data[1]} << 24) | (a.data[2] << 16) | (a.data[3] << 8) | a.data[4],
            520012345u);
}

TEST(Identity, RecordWithoutMarkerOrWithBlankSerialGivesTheDefault) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    uint32_t serial;
  };
  const Case cases[] = {
      {"blank serial bytes", {0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0}, kDefaultSerial},
      {"wrong marker",
       {0x07, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x39, 0xC2, 0xFE, 0x1E},
       kDefaultSerial},
      {"serial 520010001", {0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x11, 0xB9, 0xFE, 0x1E}, 520010001},
  };
  // Each case runs on a fresh unit. Restart(0) powers it up again at once with no down time, so
  // the record is latched before the read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualK4 k4;
    ASSERT_TRUE(Program(k4, kSerialRecord, c.record).ok());
    k4.device().Restart(0);
    EXPECT_EQ(ReadIdentity(k4).serial, c.serial);
  }
}

TEST(Identity, NameStartupSettingsAndClock) {
  // With "non-factory", the unit powers up with startup settings 0 instead of a fresh unit's 1.
  VirtualK4 k4({.faults = {"non-factory"}});
  // Name: written, kept through a soft reset.
  ASSERT_TRUE(k4.Send(FeedbackFrame().WriteBytes(
                          60500, {'M', 'y', '_', 'K', '4', '_', '4', '5', '6', '7', 0, 0}))
                  .ok());
  // Startup settings: only the restore command restores them.
  uint32_t startup = 9;
  ASSERT_TRUE(k4.ReadU32(49000, &startup));
  EXPECT_EQ(startup, 0u);
  // Any other value written to 49004 is refused with exception 3. Only the value below restores
  // the settings, and the change shows after the soft reset.
  EXPECT_EQ(k4.Send(FeedbackFrame().WriteU32(49004, 0x12345678)).exception, 3);
  ASSERT_TRUE(k4.WriteU32(49004, 0x91D5A06E));
  ASSERT_TRUE(k4.WriteU32(61994, 0));
  ASSERT_TRUE(k4.ReadU32(49000, &startup));
  EXPECT_EQ(startup, 1u);
  Answer name = k4.Send(FeedbackFrame().Read(60500, 20));
  ASSERT_TRUE(name.ok());
  // Twelve name bytes were written: ten of text and two zeros. Reading 20 registers returns 40
  // bytes, and byte 12 onward was never written, so it still reads 0xFF.
  EXPECT_EQ(std::string(name.data.begin(), name.data.begin() + 10), "My_K4_4567");
  EXPECT_EQ(name.data[10], 0);
  EXPECT_EQ(name.data[12], 0xFF);

  // Clock: follows the device clock, set through 61504, keeps running.
  uint32_t rtc = 0;
  ASSERT_TRUE(k4.ReadU32(61500, &rtc));
  // At power-up the clock register equals the device clock in seconds.
  EXPECT_EQ(static_cast<int64_t>(rtc), clock::NowSeconds());
  ASSERT_TRUE(k4.WriteU32(61504, 1'700'000'000));
  // After the set, the clock keeps counting: two seconds of device time later it reads two more.
  clock::SleepMs(2000);
  ASSERT_TRUE(k4.ReadU32(61500, &rtc));
  EXPECT_EQ(rtc, 1'700'000'002u);
}

TEST(Identity, PreparationWritesOfOpeningTheDeviceAreAccepted) {
  VirtualK4 k4;
  // All six writes go in one frame. An exception anywhere would fail the whole answer, and the
  // message shows its code.
  Answer a = k4.Send(FeedbackFrame()
                         .WriteU32(4990, 0)
                         .Write(48005, {1})
                         .Write(48003, {1})
                         .Write(48004, {0})
                         .Write(43990, {1})
                         .WriteFloat(30014, 0.0f));
  EXPECT_TRUE(a.ok()) << int{a.exception};
}

TEST(Identity, RestartRefusesRequestsForItsDownTime) {
  VirtualK4 k4;
  k4.device().Restart(3000);
  EXPECT_TRUE(k4.device().IsDown());
  // While down, the unit gives no answer at all rather than an exception.
  EXPECT_TRUE(k4.Exchange(FeedbackFrame().Read(60000, 2).Build()).empty());
  // The virtual clock moves exactly the down time, after which requests are served again.
  clock::AdvanceVirtualMs(3000);
  EXPECT_FALSE(k4.device().IsDown());
  uint32_t id = 0;
  EXPECT_TRUE(k4.ReadU32(60000, &id));
}

TEST(Identity, StationLibraryReachesTheVirtualUnitOverTheInMemoryUsb) {
  VirtualK4 k4(Model::kK4Pro);
  int32_t handle = 0;
  // The library's open and read calls return 0 on success. Here they reach the in-memory unit over
  // USB.
  ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle), 0);
  double serial = 0;
  EXPECT_EQ(BRX_eReadAddress(handle, 60028, 1, &serial), 0);
  EXPECT_EQ(serial, 520010000.0);
  // A raw feedback frame: header with length 6, unit 0, function 0x4C, then one read block of 2
  // registers from 0xEA60 = 60000.
  uint8_t frame[BRX_MBFB_FRAME_SIZE] = {0, 0, 0, 0, 0, 6, 0, 0x4C, 0, 0xEA, 0x60, 2};
  int32_t error_address = 0;
  ASSERT_EQ(BRX_MBFBComm(handle, 0, frame, &error_address), 0);
  // The answer is written back into the same buffer, with data from byte 8. 0x40 and 0x80 are the
  // high bytes of 4.0f, which is 0x40800000.
  EXPECT_EQ(frame[8], 0x40);
  EXPECT_EQ(frame[9], 0x80);
  // An unknown register comes back as the library's code for exception 2.
  uint8_t bad[BRX_MBFB_FRAME_SIZE] = {0, 0, 0, 0, 0, 6, 0, 0x4C, 0, 0xFD, 0xE8, 1};
  // 0xFDE8 = 65000 is the unknown register.
  EXPECT_EQ(BRX_MBFBComm(handle, 0, bad, &error_address), 6002);
  BRX_Close(handle);
}

}  // namespace
}  // namespace provar::k4::testing
