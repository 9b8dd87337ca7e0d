/*
 * Checks SCPI header matching against command patterns and the cutting of a program message into
 * units. A pattern's upper-case letters give each node's short form, and a header node must equal
 * either that short form or the whole long form, in any letter case.
 */
#include "bench/meter/scpi_command.h"

#include <gtest/gtest.h>

namespace provar::bench {
namespace {

TEST(ScpiHeader, EitherFormOfEachNodeInAnyCaseMatches) {
  struct Case {
    const char* header;
    const char* pattern;
    bool matches;
  };
  // A leading colon is allowed, the node count must match exactly, and a trailing question mark
  // must be on both sides or on neither.
  const Case cases[] = {
      {"Trig:Count", "TRIGger:COUNt", true},
      {":TRIGGER:COUNT", "TRIGger:COUNt", true},
      {"trig:coun", "TRIGger:COUNt", true},
      {"TRIGG:COUN", "TRIGger:COUNt", false},  // neither short nor long form
      {"TRIG", "TRIGger:COUNt", false},
      {"TRIG:COUN:X", "TRIGger:COUNt", false},
      {"CAL:STR?", "CALibration:STRing?", true},
      {"CAL:STR", "CALibration:STRing?", false},  // a command is not its query
      {"SYST:ERR", "SYSTem:ERRor?", false},
      {":CONF:VOLT:DC", "CONFigure:VOLTage:DC", true},
      {"*idn?", "*IDN?", true},
      {"*IDN", "*IDN?", false},
      {"READ?", "READ?", true},
      {":", "READ?", false},
      {"", "READ?", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderMatches(c.header, c.pattern), c.matches) << c.header << " / " << c.pattern;
  }
}

TEST(ScpiMessage, UnitsSplitAtSemicolonsOutsideQuotes) {
  auto units = SplitProgramMessage(
      ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
      ":INP:IMP:AUTO OFF;");
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units[0].header, ":CONF:VOLT:DC");
  EXPECT_EQ(units[0].parameters, "1.00E-1,1.00E-7");
  EXPECT_EQ(units[1].parameters, "100.00");
  EXPECT_EQ(units[4].header, ":INP:IMP:AUTO");
  EXPECT_EQ(units[4].parameters, "OFF");

  // Blanks around a unit are dropped, the quoted semicolon stays inside the parameter, and the
  // empty unit between two semicolons yields nothing, so three separators give two units.
  units = SplitProgramMessage("  CAL:STR \"a;b\" ; ;*CLS");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].parameters, "\"a;b\"");
  EXPECT_EQ(units[1].header, "*CLS");
  EXPECT_TRUE(SplitProgramMessage("").empty());
}

}  // namespace
}  // namespace provar::bench
