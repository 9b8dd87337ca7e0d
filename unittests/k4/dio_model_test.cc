// The digital lines and the jig of the virtual K4: wired-AND nets, write masks, per-line
// registers, the jig's wiring and memory record, and the line faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/dio.h"
#include "bench/k4/jig.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4 {
namespace {

using testing::VirtualK4;

uint16_t ReadWord(K4Device& device, uint16_t address) {
  uint16_t word = 0xDEAD;
  EXPECT_TRUE(device.ReadRegisters({}, address, 1, &word).ok()) << address;
  return word;
}

void WriteWord(K4Device& device, uint16_t address, uint16_t value) {
  EXPECT_TRUE(device.WriteRegisters({}, address, 1, &value).ok()) << address;
}

// Line n is bit n, as the jig-less short check packs the four groups.
uint32_t AllLines(K4Device& device) {
  uint32_t value = 0;
  for (int g = 0; g < 4; ++g) {
    value |= static_cast<uint32_t>(ReadWord(device, kRegGroupState + g))
             << kLineGroups[g].first_line;
  }
  return value;
}

TEST(DigitalLinesModel, WithoutJigInputsReadHighAndEachDrivenLineAloneLow) {
  VirtualK4 k4({.faults = {"no-jig"}});
  K4Device& d = k4.device();
  EXPECT_EQ(AllLines(d), 0x7FFFFFu);
  for (int line = 0; line < kDigitalLineCount; ++line) {
    for (int g = 0; g < 4; ++g) WriteWord(d, kRegGroupDirection + g, 0);
    WriteWord(d, kRegLineState + line, 0);
    EXPECT_EQ(AllLines(d), 0x7FFFFFu & ~(1u << line)) << "line " << line;
    EXPECT_EQ(ReadWord(d, kRegLineState + line), 0) << line;
    // Driving it high again releases it.
    WriteWord(d, kRegLineState + line, 1);
    EXPECT_EQ(AllLines(d), 0x7FFFFFu) << "line " << line;
  }
}

TEST(DigitalLinesModel, GroupRegistersKeepToTheirLinesAndMasksHoldLinesBack) {
  VirtualK4 k4({.faults = {"no-jig"}});
  K4Device& d = k4.device();
  // Group C has four lines: bits above them neither read back nor drive anything.
  WriteWord(d, kRegGroupState + 2, 0x00);
  WriteWord(d, kRegGroupDirection + 2, 0xFF);
  EXPECT_EQ(ReadWord(d, kRegGroupDirection + 2), 0x0F);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 2), 0x00);

  // A masked line ignores state and direction writes until the mask changes.
  WriteWord(d, kRegGroupMask + 0, 0xFE);
  WriteWord(d, kRegGroupDirection + 0, 0xFF);
  WriteWord(d, kRegGroupState + 0, 0x00);
  EXPECT_EQ(ReadWord(d, kRegGroupDirection + 0), 0x01);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 0), 0xFE);
  WriteWord(d, kRegGroupState + 0, 0xFF);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 0), 0xFF);
  WriteWord(d, kRegGroupMask + 0, 0x00);
  WriteWord(d, kRegGroupState + 0, 0x00);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 0), 0xFE);  // only line 0 is an output so far
}

TEST(DigitalLinesModel, JigWiringJoinsPairsTiesE7AndShowsItsCode) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  // All inputs: code 3 on lines 0-4, lines 5-7 pulled up; E7 low; C and M high.
  EXPECT_EQ(ReadWord(d, kRegGroupState + 0), 0xE3);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 1), 0x7F);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 2), 0x0F);
  EXPECT_EQ(ReadWord(d, kRegGroupState + 3), 0x07);

  struct Pull {
    int driven;
    std::vector<int> low;  // lines that read low with it
  };
  const Pull pulls[] = {{8, {8, 9}},    {9, {8, 9}},        {10, {10, 11}},
                        {13, {12, 13}}, {14, {14}},         {16, {16, 17}},
                        {19, {18, 19}}, {20, {20, 21, 22}}, {22, {20, 21, 22}}};
  for (const Pull& p : pulls) {
    for (int g = 0; g < 4; ++g) WriteWord(d, kRegGroupDirection + g, 0);
    WriteWord(d, kRegLineState + p.driven, 0);
    uint32_t expected = 0x7FFFFFu & ~(1u << 15) & ~0x1Cu;  // E7 and the code's low bits
    for (int line : p.low) expected &= ~(1u << line);
    EXPECT_EQ(AllLines(d), expected) << "driving line " << p.driven;
  }
}

TEST(DigitalLinesModel, ShortsAndStuckLinesSurviveAPowerCycle) {
  VirtualK4 k4({.faults = {"no-jig", "dio-short=4-5", "dio-short=10-20", "dio-stuck-high=7"}});
  K4Device& d = k4.device();
  for (int pass = 0; pass < 2; ++pass) {
    WriteWord(d, kRegLineState + 4, 0);
    EXPECT_EQ(AllLines(d), 0x7FFFFFu & ~0x30u);
    WriteWord(d, kRegLineState + 4, 1);
    WriteWord(d, kRegLineState + 20, 0);
    EXPECT_EQ(AllLines(d), 0x7FFFFFu & ~(1u << 10) & ~(1u << 20));
    WriteWord(d, kRegLineState + 20, 1);
    WriteWord(d, kRegLineState + 7, 0);
    EXPECT_EQ(AllLines(d), 0x7FFFFFu);  // line 7 reads high even while driven low
    const uint16_t words[2] = {0, 0};
    ASSERT_TRUE(d.WriteRegisters({}, 61994, 2, words).ok());  // soft reset: all inputs again
    EXPECT_EQ(ReadWord(d, kRegGroupDirection + 0), 0);
  }
}

TEST(DigitalLinesModel, StuckLowHoldsItsNetLow) {
  VirtualK4 k4({.faults = {"no-jig", "dio-stuck-low=12"}});
  EXPECT_EQ(AllLines(k4.device()), 0x7FFFFFu & ~(1u << 12));
}

TEST(DigitalLinesModel, MalformedLineFaultsAreRefused) {
  for (const char* fault : {"dio-short=4-4", "dio-short=4", "dio-short=3-23", "dio-short=a-b",
                            "dio-stuck-low=23", "dio-stuck-high=-1"}) {
    DeviceOptions options;
    options.faults = {fault};
    char error[256] = {};
    EXPECT_EQ(K4Device::Create(options, error, sizeof error), nullptr) << fault;
    EXPECT_NE(std::strstr(error, "dio-"), nullptr) << error;
  }
}

// Reads the jig's record the way the station does: setup at 5100, then 16 registers at 5160.
std::vector<uint8_t> ReadJigRecord(VirtualK4& k4, std::vector<uint16_t> setup) {
  testing::FeedbackFrame frame;
  frame.Write(kRegJigSetup, setup).Read(kRegJigRecord, 16);
  testing::Answer a = k4.Send(frame);
  EXPECT_TRUE(a.ok());
  return a.data;
}

const std::vector<uint16_t> kSetup = {7, 6, 65535, 0, 80, 0, 0, 0, 1, 32, 0};

TEST(JigModel, RecordHoldsCodeTypeAndFactorsMostSignificantByteFirst) {
  VirtualK4 k4;
  std::vector<uint8_t> record = ReadJigRecord(k4, kSetup);
  ASSERT_EQ(record.size(), 32u);
  EXPECT_EQ(record[1], 3);
  EXPECT_EQ((record[2] << 8) | record[3], 6);
  const JigRecord& r = k4.device().State<Jig>().record;
  const float expected[7] = {r.vm_plus_scale, r.vm_minus_scale, r.ref_200ua_ohms, r.reserved,
                             r.ref_10ua_ohms, r.current_scale,  r.bias_shunt_ohms};
  for (int i = 0; i < 7; ++i) {
    const uint8_t* b = &record[4 + 4 * i];
    uint32_t bits = (uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    EXPECT_EQ(BitsToFloat(bits), expected[i]) << "float " << i;
  }
  EXPECT_GT(r.ref_10ua_ohms, 1000.0f);
  EXPECT_GT(r.current_scale, 0.0f);
}

TEST(JigModel, NoAnswerWithoutJigOrWithAWrongSetup) {
  VirtualK4 absent({.faults = {"no-jig"}});
  EXPECT_EQ(ReadJigRecord(absent, kSetup), std::vector<uint8_t>(32, 0xFF));
  VirtualK4 present;
  std::vector<uint16_t> wrong_address = kSetup;
  wrong_address[4] = 81;
  EXPECT_EQ(ReadJigRecord(present, wrong_address), std::vector<uint8_t>(32, 0xFF));
}

TEST(JigModel, FaultsChangeRecordAndWiringSeparately) {
  VirtualK4 k4({.faults = {"jig-code=4", "jig-type=5", "jig-wired-code=9"}});
  std::vector<uint8_t> record = ReadJigRecord(k4, kSetup);
  EXPECT_EQ(record[1], 4);
  EXPECT_EQ(record[3], 5);
  EXPECT_EQ(ReadWord(k4.device(), kRegGroupState) & 0x1F, 9);
}

TEST(JigModel, TheBenchCanTakeTheJigAwayAndPutItBack) {
  VirtualK4 k4({.faults = {"dio-short=0-1"}});
  K4Device& d = k4.device();
  SetJigAttached(d, false);
  EXPECT_EQ(AllLines(d), 0x7FFFFFu);
  EXPECT_EQ(ReadJigRecord(k4, kSetup), std::vector<uint8_t>(32, 0xFF));
  const uint16_t reset[2] = {0, 0};
  ASSERT_TRUE(d.WriteRegisters({}, 61994, 2, reset).ok());
  EXPECT_EQ(AllLines(d), 0x7FFFFFu);  // still away after a power cycle
  WriteWord(d, kRegLineState + 0, 0);
  EXPECT_EQ(AllLines(d), 0x7FFFFCu);  // the unit's own short stays
  WriteWord(d, kRegLineState + 0, 1);

  SetJigAttached(d, true);
  EXPECT_EQ(ReadWord(d, kRegGroupState) & 0x1F, 3);
  EXPECT_EQ(ReadJigRecord(k4, kSetup)[1], 3);
}

}  // namespace
}  // namespace provar::k4
