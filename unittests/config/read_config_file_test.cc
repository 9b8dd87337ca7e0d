/*
 * Tests ReadConfigFileTest, which loads the configuration file and checks that each required field
 * is present. It reports through the context's EL and Msg as well as its return value. Table cases
 * cover a complete file, extra lines, a missing file and three ways a field goes unfound. A second
 * test puts a pipe, a folder or a device where the file should be.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/checks/test_functions.h"
#include "src/config/config_file.h"
#include "unittests/support/pipe_guard.h"
#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

// These are the eight fields a passing file needs, and each line ends in a line feed.
const char kCompleteConfig[] =
    "SSID:K4Lab\n"
    "PASS:secret\n"
    "Wireless_IP:192.168.1.50\n"
    "Wireless_SubNet:255.255.255.0\n"
    "Wireless_Gateway:192.168.1.1\n"
    "Wireless_DHCP:0\n"
    "Ethernet_IP:192.168.1.60\n"
    "Ethernet_DHCP:1\n";

struct ReadConfigCase {
  const char* label;
  const char* file;  // nullptr: no configuration file at all
  int32_t el;
  const char* msg;
  int32_t result;
};

class ReadConfigFileTestCases : public ::testing::TestWithParam<ReadConfigCase> {};

TEST_P(ReadConfigFileTestCases, ReportsThroughElAndMsg) {
  const ReadConfigCase& c = GetParam();
  ClearConfigTable();
  testing::ScratchDir dir;
  if (c.file) dir.Write(kConfigFileName, c.file);
  TestContext ctx;
  // A stale status shows that a passing check writes EL itself rather than leaving it.
  ctx.EL = kStatusError;  // left over from an earlier test
  EXPECT_EQ(ReadConfigFileTest(&ctx), c.result);
  EXPECT_EQ(ctx.EL, c.el);
  EXPECT_STREQ(ctx.Msg, c.msg);
}

const std::string kWithExtras = std::string(kCompleteConfig) + "Station:7\nSSID:other\n";
const std::string kLastLineUnterminated =
    std::string(kCompleteConfig, sizeof kCompleteConfig - 2);  // drops the final line feed
// Skipping the first four characters drops "SSID", so the first field is spelt in lower case.
const std::string kLowerCaseSsid = "ssid" + std::string(kCompleteConfig + 4);
// This file lacks both PASS and Ethernet_IP, yet the message names only PASS, the first missing
// field found.
const std::string kNoPassNoEthernetIp =
    "SSID:a\nWireless_IP:1.2.3.4\nWireless_SubNet:0\nWireless_Gateway:0\nWireless_DHCP:1\n"
    "Ethernet_DHCP:1\n";

// A missing file is fatal yet returns 0, while a missing field returns 1. Each label becomes the
// name of its test instance.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadConfigFileTestCases,
    ::testing::Values(
        ReadConfigCase{"complete", kCompleteConfig, kStatusPassed, "Entries Found: 8, 0", 0},
        ReadConfigCase{"extras", kWithExtras.c_str(), kStatusPassed, "Entries Found: 10, 0", 0},
        ReadConfigCase{"missing", nullptr, kStatusFatal, "Could not read ConfigFile", 0},
        ReadConfigCase{"unterminated", kLastLineUnterminated.c_str(), kStatusFatal,
                       "Config field Ethernet_DHCP not found.", 1},
        ReadConfigCase{"lowercase", kLowerCaseSsid.c_str(), kStatusFatal,
                       "Config field SSID not found.", 1},
        ReadConfigCase{"first_missing", kNoPassNoEthernetIp.c_str(), kStatusFatal,
                       "Config field PASS not found.", 1}),
    [](const ::testing::TestParamInfo<ReadConfigCase>& info) { return info.param.label; });

// A configuration "file" that is a named pipe, a folder or a device is reported as a missing
// file, and a pipe is never opened (the station would wait for a writer for good).
TEST(ReadConfigFileOddFile, NotARegularFileReadsAsMissing) {
  for (const char* kind : {"pipe", "folder", "device"}) {
    ClearConfigTable();
    testing::ScratchDir dir;
    if (std::string(kind) == "pipe") {
      ASSERT_TRUE(testing::MakePipe(kConfigFileName));
    } else if (std::string(kind) == "folder") {
      std::filesystem::create_directory(kConfigFileName);
    } else {
      // A link to /dev/zero puts a character device under the file name.
      std::filesystem::create_symlink("/dev/zero", kConfigFileName);
    }
    TestContext ctx;
    int32_t result = -1;
    int32_t loaded = -1;
    int32_t count = -1;
    // Both calls must return within the limit FinishesWithin applies, so neither may wait on the
    // pipe.
    EXPECT_TRUE(testing::FinishesWithin(
        [&] {
          result = ReadConfigFileTest(&ctx);
          loaded = LoadConfigFile(&count);
        },
        kConfigFileName))
        << kind;
    EXPECT_EQ(result, 0) << kind;
    EXPECT_EQ(ctx.EL, kStatusFatal) << kind;
    EXPECT_STREQ(ctx.Msg, "Could not read ConfigFile") << kind;
    EXPECT_EQ(loaded, 1) << kind;
    // LoadConfigFile reports 1 and leaves the count untouched, just as it does for a missing file.
    EXPECT_EQ(count, -1) << kind;
  }
}

}  // namespace
}  // namespace provar
