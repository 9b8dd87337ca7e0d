#include "src/config/config_line.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os/text.h"

namespace provar {
namespace {

// Decimal integer at the start of text the way atoi reads it, but defined on overflow
// (saturated to the 32-bit range) so that no input can misbehave.
int32_t LeadingInteger(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Packs "a.b.c.d" as ((a << 8 | b) << 8 | c) << 8 | d in 32 bits. A piece above 255 is not
// masked and spills into the byte above it, as the devices' own address parsing does.
uint32_t DottedQuad(const char* value) {
  uint32_t result = 0;
  const char* piece = value;
  for (int i = 0; i < 4; ++i) {
    result = (result << 8) | static_cast<uint32_t>(LeadingInteger(piece));
    const char* dot = std::strchr(piece, '.');
    if (dot == nullptr) break;
    piece = dot + 1;
  }
  return result;
}

}  // namespace

double ConfigValueNumber(const char* value) {
  size_t length = text::BoundedLength(value, kConfigTextSize);
  if (length >= 2 && value[1] == 'x') return 0.0;
  int dots = 0;
  for (size_t i = 0; i < length; ++i) dots += value[i] == '.';
  if (dots == 3) return static_cast<double>(DottedQuad(value));
  return std::strtod(value, nullptr);
}

void ParseConfigLine(const char* line, ConfigEntry* entry) {
  *entry = ConfigEntry{};
  size_t length = text::BoundedLength(line, kConfigTextSize);
  const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
  size_t name_length = colon ? static_cast<size_t>(colon - line) : length;
  std::memcpy(entry->name, line, name_length);
  if (colon) {
    size_t value_length = length - name_length - 1;
    std::memcpy(entry->value, colon + 1, value_length);
  }
  entry->number = ConfigValueNumber(entry->value);
}

}  // namespace provar
