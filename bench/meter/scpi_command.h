// SCPI program messages as the simulated meter reads them: a line of program units separated by
// semicolons, each a header ("CONF:VOLT:DC", "*IDN?") and its parameter text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace provar::bench {

struct ScpiUnit {
  std::string header;      // as received, leading colon and case kept
  std::string parameters;  // text after the header, surrounding blanks removed
};

// Splits one program message (without its line end) at semicolons outside quoted strings.
// Empty units are dropped.
std::vector<ScpiUnit> SplitProgramMessage(std::string_view line);

// Whether a received header names the command of `pattern`. The pattern gives each node in its
// long form with the short form in capitals ("TRIGger:COUNt", "SYSTem:ERRor?"); a received node
// may use either form in any case. A leading colon is allowed; common commands ("*IDN?") match
// whole, in any case.
bool HeaderMatches(std::string_view header, std::string_view pattern);

}  // namespace provar::bench
