// One line of the station configuration file: "name:value\n", and the number derived from the
// value when the line is stored.
#pragma once

#include <cstddef>

namespace provar {

inline constexpr size_t kConfigTextSize = 128;

struct ConfigEntry {
  char name[kConfigTextSize] = {};
  char value[kConfigTextSize] = {};
  double number = 0.0;
};

// Fills the entry from one line as read (line feed included): the name is everything before the
// first colon, untrimmed; the value everything after it. A line without a colon becomes the name
// and leaves the value empty. The entry is cleared first.
void ParseConfigLine(const char* line, ConfigEntry* entry);

// The number a value stands for: 0.0 for a value written as "0x..", a dotted quad packed into
// 32 bits (first piece most significant, pieces not masked), otherwise the leading decimal number.
double ConfigValueNumber(const char* value);

}  // namespace provar
