/*
 * Tests the station settings, which come from environment variables or from kStationSettingsFile
 * in the working folder. It also checks how they reach the server link, the run record writer and
 * the serial port names. Settings are kept once read, so every case drops them, and the variables,
 * before it starts. Malformed lines and oversize files are reported through operator notes.
 */
#include "src/config/station_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/operator_notes.h"
#include "platform/os/serial_port.h"
#include "src/sequencer/run_record.h"
#include "src/server/server_link.h"
#include "unittests/support/scratch_dir.h"

namespace provar {
namespace {

class StationSettings : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  static void Clean() {
    // SetUp and TearDown both clean, so a variable set by one test cannot reach the next.
    for (const char* name : kStationSettingNames) ::unsetenv(name);
    // This drops the settings kept from an earlier read, so the next lookup reads the file again.
    ForgetStationSettingsForTest();
    serial::SetCom1Setting(nullptr);
    notes::Clear();
  }
  testing::ScratchDir dir_;
};

TEST_F(StationSettings, TheEnvironmentWinsThenTheFileThenTheDefault) {
  struct Case {
    const char* what;
    const char* environment;  // null: unset
    const char* file_line;    // null: no line
    const char* expected;     // null: the build's default
  };
  const Case cases[] = {
      {"neither", nullptr, nullptr, nullptr},
      {"file only", nullptr, "PROVAR_SERVER_ADDRESS = 10.4.0.2", "10.4.0.2"},
      {"environment only", "10.4.0.9", nullptr, "10.4.0.9"},
      {"both: the environment", "10.4.0.9", "PROVAR_SERVER_ADDRESS = 10.4.0.2", "10.4.0.9"},
      {"an empty variable counts as unset", "", "PROVAR_SERVER_ADDRESS=10.4.0.2", "10.4.0.2"},
      {"blanks, tabs and CR around", nullptr, " \tPROVAR_SERVER_ADDRESS\t=  10.4.0.3 \r",
       "10.4.0.3"},
      {"a comment is no setting", nullptr, "#PROVAR_SERVER_ADDRESS = 10.4.0.2", nullptr},
  };
  for (const Case& c : cases) {
    // Each case rewrites the file, so the kept settings must be dropped first or the old ones
    // would be returned.
    Clean();
    if (c.environment) ::setenv("PROVAR_SERVER_ADDRESS", c.environment, 1);
    dir_.Write(kStationSettingsFile,
               std::string("# settings\r\n\r\n") + (c.file_line ? c.file_line : "") + "\n");
    const char* got = StationSetting("PROVAR_SERVER_ADDRESS");
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
      // With no setting, the server address falls back to the build's default of 127.0.0.1.
      EXPECT_STREQ(ServerAddress(), "127.0.0.1") << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_STREQ(got, c.expected) << c.what;
      EXPECT_STREQ(ServerAddress(), c.expected) << c.what;
    }
  }
}

TEST_F(StationSettings, EachSettingReachesWhatUsesIt) {
  dir_.Write(kStationSettingsFile,
             "PROVAR_SERVER_ADDRESS = 10.4.0.2\n"
             "PROVAR_SERVER_PORT = 5011\n"
             "PROVAR_RECORDS_DIR = line-b/records\n"
             "PROVAR_COM1 = /dev/ttyUSB0\n");
  EXPECT_STREQ(ServerAddress(), "10.4.0.2");
  EXPECT_EQ(ServerPort(), 5011);
  RunRecordWriter writer(0x711E1);
  TestContext context;
  // RunStarted builds the record path under the PROVAR_RECORDS_DIR folder.
  writer.RunStarted(context, nullptr, 0);
  EXPECT_EQ(writer.path().rfind("line-b/records/provar-cal-", 0), 0u) << writer.path();
  // The COM1 setting is handed to the serial module explicitly, and ResolvePortPath then maps the
  // name COM1 to it.
  serial::SetCom1Setting(StationSetting("PROVAR_COM1"));
  char path[64];
  serial::ResolvePortPath("COM1", path, sizeof path);
  EXPECT_STREQ(path, "/dev/ttyUSB0");
  ::setenv("PROVAR_COM1", "/dev/ttyS3", 1);
  serial::ResolvePortPath("COM1", path, sizeof path);
  EXPECT_STREQ(path, "/dev/ttyS3") << "the environment wins over the file";
  // A file holding only valid settings raises no notes.
  EXPECT_TRUE(notes::All().empty());
}

TEST_F(StationSettings, LinesThatAreNoSettingAreNamedAndPassedOver) {
  dir_.Write(kStationSettingsFile,
             "PROVAR_SERVER_ADRESS = 10.4.0.2\n"  // misspelt
             "just some words\n"
             "PROVAR_RECORDS_DIR =\n"
             "PROVAR_SERVER_PORT = 50O1\n"
             "BRX_USB = 127.0.0.1:5020\n");
  // This first lookup reads the file and writes the four file notes. The fifth note comes later,
  // from ServerPort.
  EXPECT_EQ(StationSetting("PROVAR_SERVER_ADDRESS"), nullptr);
  EXPECT_EQ(StationSetting("BRX_USB"), nullptr) << "not a setting of the file";
  EXPECT_EQ(ServerPort(), kServerPort) << "a port that is no number is not taken";
  const std::vector<std::string> notes = notes::All();
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0].rfind("provar-station.conf line 1: passed over", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("provar-station.conf line 2: passed over", 0), 0u) << notes[1];
  // An empty value keeps the line from being a setting, and the note names the setting it would
  // have been.
  EXPECT_EQ(notes[2].rfind("provar-station.conf line 3: PROVAR_RECORDS_DIR passed over", 0), 0u)
      << notes[2];
  EXPECT_EQ(notes[3].rfind("provar-station.conf line 5: passed over", 0), 0u) << notes[3];
  EXPECT_EQ(notes[4], "PROVAR_SERVER_PORT \"50O1\" is no port (1 to 65535): 5001 taken");
}

TEST_F(StationSettings, AFolderOrAHugeFileInItsPlaceIsNotRead) {
  std::filesystem::create_directory(dir_.path() / kStationSettingsFile);
  // A folder under the file name reads as no settings and leaves no note, as the single note
  // counted below shows.
  EXPECT_EQ(StationSetting("PROVAR_SERVER_ADDRESS"), nullptr);
  std::filesystem::remove(dir_.path() / kStationSettingsFile);
  ForgetStationSettingsForTest();
  dir_.Write(kStationSettingsFile,
             "PROVAR_SERVER_ADDRESS = 10.4.0.2\n" + std::string(70 * 1024, '#') + "\n");
  // A file over the size limit is not read at all, so even its valid first line is lost.
  EXPECT_EQ(StationSetting("PROVAR_SERVER_ADDRESS"), nullptr);
  ASSERT_EQ(notes::All().size(), 1u);
  EXPECT_NE(notes::All()[0].find("more than a settings file holds"), std::string::npos);
}

}  // namespace
}  // namespace provar
