// The configuration file and the station credentials it names.
#include "testserver/server_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testserver/protocol/credentials.h"
#include "unittests/testserver/temp_dir.h"

namespace provar::testserver {
namespace {

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartPasswordHashing()); }

  bool Load(const std::string& text, ServerConfig* config, std::string* error) {
    std::string path = dir_.File("server.toml");
    std::ofstream(path) << text;
    return LoadServerConfig(path, config, error);
  }
  static std::string Hash(const char* password) {
    std::string hash;
    EXPECT_TRUE(HashPassword(password, &hash));
    return hash;
  }

  TempDir dir_;
};

TEST_F(ServerConfigTest, WithoutAFileTheStationsCompiledInLoginIsAccepted) {
  ServerConfig config;
  std::string error;
  EXPECT_TRUE(CheckServerConfig(config, &error)) << error;
  ASSERT_EQ(config.serial_ranges.size(), 1u);
  EXPECT_EQ(config.serial_ranges[0].first, kFirstSerial);
  EXPECT_EQ(config.mac_ranges[0].first, kFirstMac);
  Credentials credentials(config.stations);
  EXPECT_TRUE(credentials.Accepts("00001702", "5E71C3A9"));
  EXPECT_TRUE(credentials.Accepts("00001702", "5E71C3A9")) << "remembered, still right";
  EXPECT_FALSE(credentials.Accepts("00001702", "5E71C3AA"));
  EXPECT_FALSE(credentials.Accepts("00001703", "5E71C3A9"));
  EXPECT_FALSE(credentials.Accepts("00001702", ""));
}

TEST_F(ServerConfigTest, ReadsRangesAndOneLoginPerStation) {
  std::string text =
      "# line 2\n"
      "serial_ranges = [ { first = 520100000, last = 520199999 },\n"
      "                  { first = 520300000, last = 520300009 } ]\n"
      "mac_ranges = [ { first = 0x0A5DC3100000, last = 0x0A5DC31FFFFF } ]\n"
      "[[station]]\ncode = \"00001702\"\npassword_hash = \"" +
      Hash("5E71C3A9") + "\"\n[[station]]\ncode = \"00002A01\"\npassword_hash = \"" +
      Hash("0C0FFEE0") + "\"\n";
  ServerConfig config;
  std::string error;
  ASSERT_TRUE(Load(text, &config, &error)) << error;
  ASSERT_EQ(config.serial_ranges.size(), 2u);
  EXPECT_EQ(config.serial_ranges[1].first, 520300000u);
  EXPECT_EQ(config.serial_ranges[1].last, 520300009u);
  ASSERT_EQ(config.mac_ranges.size(), 1u);
  EXPECT_EQ(config.mac_ranges[0].last, 0x0A5DC31FFFFFu);
  Credentials credentials(config.stations);
  EXPECT_TRUE(credentials.Accepts("00002A01", "0C0FFEE0"));
  EXPECT_TRUE(credentials.Accepts("00001702", "5E71C3A9"));
  EXPECT_FALSE(credentials.Accepts("00002A01", "5E71C3A9")) << "another station's password";
  EXPECT_FALSE(credentials.Accepts("00001702", "0C0FFEE0"));
}

struct BadConfig {
  const char* what;
  std::string text;
  const char* message;
};

TEST_F(ServerConfigTest, RefusesAFaultyFileSayingWhyAndNeverShowingAHash) {
  std::string hash = Hash("5E71C3A9");
  std::string station = "[[station]]\ncode = \"00001702\"\npassword_hash = \"" + hash + "\"\n";
  const BadConfig cases[] = {
      {"overlapping serials",
       "serial_ranges = [ { first = 520100000, last = 520199999 }, "
       "{ first = 520199999, last = 520299999 } ]\n",
       "serial ranges 520100000-520199999 and 520199999-520299999 overlap"},
      {"overlapping MACs",
       "mac_ranges = [ { first = 0x0A5DC3100000, last = 0x0A5DC31FFFFF }, "
       "{ first = 0x0A5DC3000000, last = 0x0A5DC3100000 } ]\n",
       "overlap"},
      {"reversed", "serial_ranges = [ { first = 520199999, last = 520100000 } ]\n", "serial"},
      {"serial the stations refuse",
       "serial_ranges = [ { first = 520010001, last = 520010009 } ]\n",
       "not within 520010002-530010000"},
      {"MAC of more than 48 bits", "mac_ranges = [ { first = 1, last = 0x1000000000000 } ]\n",
       "MAC range"},
      {"empty list", "serial_ranges = []\n", "line 1"},
      {"range without last", "serial_ranges = [ { first = 520100000 } ]\n", "line 1"},
      {"typo in a key", "serial_range = [ { first = 520100000, last = 520100001 } ]\n",
       "unknown setting \"serial_range\""},
      {"not TOML", "serial_ranges = [ {\n", "line "},
      {"station without hash", "[[station]]\ncode = \"00001702\"\n", "password_hash"},
      {"password instead of hash",
       "[[station]]\ncode = \"00001702\"\npassword_hash = \"5E71C3A9\"\n",
       "station 00001702: password_hash is not a hash"},
      {"lower-case code", "[[station]]\ncode = \"00002a01\"\npassword_hash = \"" + hash + "\"\n",
       "not 8 upper-case hexadecimal digits"},
      {"station twice", station + station, "station 00001702 is named twice"},
  };
  for (const BadConfig& c : cases) {
    ServerConfig config;
    std::string error;
    EXPECT_FALSE(Load(c.text, &config, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find("argon2"), std::string::npos) << c.what << ": " << error;
  }
  ServerConfig config;
  std::string error;
  EXPECT_FALSE(LoadServerConfig(dir_.File("missing.toml"), &config, &error));
  EXPECT_NE(error.find("missing.toml"), std::string::npos) << error;
}

TEST_F(ServerConfigTest, HashesAreSaltedAndCheckedByTheirOwnParameters) {
  std::string first = Hash("5E71C3A9");
  std::string second = Hash("5E71C3A9");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(IsPasswordHash(first));
  EXPECT_FALSE(IsPasswordHash("$argon2id$garbage"));
  EXPECT_FALSE(IsPasswordHash(""));
  Credentials credentials({{"00001702", second}});
  EXPECT_TRUE(credentials.Accepts("00001702", "5E71C3A9"));
}

}  // namespace
}  // namespace provar::testserver
