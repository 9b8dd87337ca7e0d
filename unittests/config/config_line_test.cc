#include "src/config/config_line.h"

#include <gtest/gtest.h>

#include <string>

namespace provar {
namespace {

struct LineCase {
  const char* line;
  const char* name;
  const char* value;
  double number;
};

class ConfigLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConfigLineTest, SplitsAtFirstColonAndDerivesNumber) {
  const LineCase& c = GetParam();
  ConfigEntry entry;
  entry.number = 99.0;  // the entry is cleared before it is filled
  ParseConfigLine(c.line, &entry);
  EXPECT_EQ(std::string(entry.name), c.name);
  EXPECT_EQ(std::string(entry.value), c.value);
  EXPECT_DOUBLE_EQ(entry.number, c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLineTest,
    ::testing::Values(
        // A blank after the colon stays in the value, and so does the line feed.
        LineCase{"Wireless_DHCP: 1\n", "Wireless_DHCP", " 1\n", 1.0},
        LineCase{"Wireless_IP:10.0.0.7\n", "Wireless_IP", "10.0.0.7\n", 167772167.0},
        LineCase{"Wireless_IP:192.168.1.50\n", "Wireless_IP", "192.168.1.50\n", 3232235826.0},
        // Two dots is no address: the floating-point rule reads 10.0.
        LineCase{"Wireless_IP:10.0.7\n", "Wireless_IP", "10.0.7\n", 10.0},
        // A piece above 255 is not masked and spills into the byte above.
        LineCase{"Wireless_IP:10.0.0.300\n", "Wireless_IP", "10.0.0.300\n", 167772460.0},
        // A negative piece sets every bit above it before the later pieces shift in.
        LineCase{"Mask:-1.1.1.1\n", "Mask", "-1.1.1.1\n", 4278255873.0},
        // Hexadecimal written straight after the colon derives nothing.
        LineCase{"Code:0x12\n", "Code", "0x12\n", 0.0},
        LineCase{"Scale:1.5e3\n", "Scale", "1.5e3\n", 1500.0},
        LineCase{"Wireless_SubNet:\n", "Wireless_SubNet", "\n", 0.0},
        // Further colons belong to the value; the name is not trimmed.
        LineCase{" URL :http://a:80\n", " URL ", "http://a:80\n", 0.0},
        // No colon: the whole line is the name.
        LineCase{"no colon here\n", "no colon here\n", "", 0.0}));

}  // namespace
}  // namespace provar
