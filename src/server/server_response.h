// One status line of the test server and the parsing of its fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar {

inline constexpr int kResponseSlots = 10;

// Slot 0 holds the status code in its low half; slots 1 to 9 the line's hexadecimal fields.
// `reached` is one past the last slot the line gave a value (0: empty line, 1: status alone,
// 2: status and one field...).
struct ServerResponse {
  uint64_t slots[kResponseSlots] = {};
  int32_t reached = 0;

  int32_t status() const { return static_cast<int32_t>(static_cast<uint32_t>(slots[0])); }
};

// Reads one hexadecimal field starting at `text`, never looking at or past text[length]:
// leading blanks and tabs are skipped, a "0x"/"0X" prefix is skipped, then every character
// up to a blank, CR, LF or the end counts as a digit (non-hex characters count as zero).
// Only the low 64 bits are kept. *consumed receives the characters used, prefix included.
uint64_t ParseHexField(const char* text, size_t length, size_t* consumed);

// Parses a received status line (`length` bytes, no terminator needed) into `out`. All slots
// are cleared first, so a short line never leaves values of an earlier answer behind.
void ParseResponseLine(const char* line, size_t length, ServerResponse* out);

}  // namespace provar
