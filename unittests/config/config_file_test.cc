/*
 * Tests the loader of the global configuration table. LoadConfigFile reads the file named
 * kConfigFileName from a scratch folder into fixed slots, and GetConfigText and GetConfigNumber
 * look names up in those slots. The cases pin down line splitting, line feeds, the 127-character
 * piece length, the 32-slot limit and which slots a later load leaves in place.
 */
#include "src/config/config_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  // The table is global and outlives a test, so each test starts from a cleared one.
  void SetUp() override { ClearConfigTable(); }
  void WriteConfig(const std::string& text) { dir_.Write(kConfigFileName, text); }
  int32_t Load() {
    int32_t count = -1;
    EXPECT_EQ(LoadConfigFile(&count), 0);
    return count;
  }
  std::string Text(const char* name) {
    char text[kConfigTextSize];
    // Filling the buffer with '#' first means a value that is never copied shows as a row of '#',
    // so it cannot pass by chance.
    std::memset(text, '#', sizeof text);
    text[sizeof text - 1] = 0;
    EXPECT_EQ(GetConfigText(name, text), 0) << name;
    return text;
  }

  testing::ScratchDir dir_;
};

TEST_F(ConfigFileTest, MissingFileLeavesTableAndCountUntouched) {
  WriteConfig("SSID:lab\n");
  Load();
  // The second load fails with 1. It must leave both the count variable and the table of the first
  // load as they were.
  std::filesystem::remove(kConfigFileName);
  int32_t count = -7;
  EXPECT_EQ(LoadConfigFile(&count), 1);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(Text("SSID"), "lab\n");
}

TEST_F(ConfigFileTest, LookupsMatchExactlyAndFirstOccurrenceWins) {
  WriteConfig("ssid:lower\nSSID:first\nSSID:second\nWireless_DHCP: 1\n");
  // All four lines count, the lower-case one and the duplicate included.
  EXPECT_EQ(Load(), 4);
  EXPECT_EQ(Text("SSID"), "first\n");
  EXPECT_EQ(Text("Wireless_DHCP"), " 1\n");
  double number = -3.0;
  EXPECT_EQ(GetConfigNumber("Wireless_DHCP", &number), 0);
  EXPECT_DOUBLE_EQ(number, 1.0);

  char text[kConfigTextSize] = "untouched";
  number = -3.0;
  // Names are compared case-sensitively and untrimmed. A miss returns 1 and leaves both outputs
  // untouched.
  EXPECT_EQ(GetConfigText("Ssid", text), 1);
  EXPECT_EQ(GetConfigNumber("SSID ", &number), 1);
  EXPECT_STREQ(text, "untouched");
  EXPECT_DOUBLE_EQ(number, -3.0);
}

TEST_F(ConfigFileTest, TextAfterLastLineFeedIsNotRead) {
  WriteConfig("SSID:lab\nPASS:secret");
  EXPECT_EQ(Load(), 1);
  double number = 0.0;
  EXPECT_EQ(GetConfigNumber("PASS", &number), 1);
}

TEST_F(ConfigFileTest, CarriageReturnLineFeedReadsAsLineFeed) {
  WriteConfig("SSID:lab\r\nWireless_IP:10.0.0.7\r\n");
  EXPECT_EQ(Load(), 2);
  EXPECT_EQ(Text("SSID"), "lab\n");
  double number = 0.0;
  ASSERT_EQ(GetConfigNumber("Wireless_IP", &number), 0);
  // The dotted address derives one number: 10 × 2^24 + 7 = 167772167.
  EXPECT_DOUBLE_EQ(number, 167772167.0);
}

TEST_F(ConfigFileTest, LongLinesAreReadIn127CharacterPieces) {
  // 127 characters then the line feed: two slots, the second holding the line feed alone.
  std::string exact = "LONG:" + std::string(122, 'a');
  ASSERT_EQ(exact.size(), 127u);
  // 130 characters: the last three become a line of their own.
  std::string longer = "MORE:" + std::string(122, 'b') + "c:d";
  WriteConfig(exact + "\n" + longer + "\nSSID:lab\n");
  EXPECT_EQ(Load(), 5);
  const ConfigEntry* table = ConfigTable();
  // The first piece keeps all 127 characters and has no line feed of its own.
  EXPECT_EQ(std::string(table[0].value), std::string(122, 'a'));
  EXPECT_STREQ(table[1].name, "\n");
  EXPECT_STREQ(table[1].value, "");
  EXPECT_EQ(std::string(table[2].value), std::string(122, 'b'));
  EXPECT_STREQ(table[3].name, "c");
  EXPECT_STREQ(table[3].value, "d\n");
  EXPECT_EQ(Text("SSID"), "lab\n");
}

TEST_F(ConfigFileTest, UnterminatedFullLengthPieceAtEndIsNotRead) {
  std::string exact = "LONG:" + std::string(122, 'a');
  WriteConfig("SSID:lab\n" + exact);
  // Only SSID counts. The same full-length piece was stored when more text followed it, but at the
  // end of the file it is dropped.
  EXPECT_EQ(Load(), 1);
}

TEST_F(ConfigFileTest, OnlyThirtyTwoLinesAreStored) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "KEY" + std::to_string(i) + ":" + std::to_string(i) + "\n";
  WriteConfig(text);
  EXPECT_EQ(Load(), 32);
  double number = 0.0;
  ASSERT_EQ(GetConfigNumber("KEY31", &number), 0);
  EXPECT_DOUBLE_EQ(number, 31.0);
  EXPECT_EQ(GetConfigNumber("KEY32", &number), 1);
}

TEST_F(ConfigFileTest, SlotsBeyondAShorterFileKeepTheirContents) {
  WriteConfig("A:1\nB:2\nC:3\nD:4\n");
  EXPECT_EQ(Load(), 4);
  WriteConfig("E:5\nF:6\n");
  // The second load rewrites slots 0 and 1 only, so E replaces A while C and D stay.
  EXPECT_EQ(Load(), 2);
  // Lookups search all 32 slots, so the older C and D are still found.
  double number = 0.0;
  ASSERT_EQ(GetConfigNumber("D", &number), 0);
  EXPECT_DOUBLE_EQ(number, 4.0);
  EXPECT_EQ(GetConfigNumber("A", &number), 1);
}

}  // namespace
}  // namespace provar
