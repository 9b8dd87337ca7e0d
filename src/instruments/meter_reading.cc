#include "src/instruments/meter_reading.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace provar {
namespace {

bool IsDecimalCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E' ||
         c == ' ';
}

}  // namespace

bool ParseMeterReading(const char* field, size_t length, double* value) {
  *value = 0.0;
  if (!field) return false;
  char text[kReadingWidth + 1];
  size_t n = length < kReadingWidth ? length : kReadingWidth;
  // Only the characters of a decimal number go to the conversion: this keeps the library from
  // reading "nan", "inf" or hexadecimal forms out of a garbled reply.
  size_t used = 0;
  while (used < n && field[used] != 0 && IsDecimalCharacter(field[used])) {
    text[used] = field[used];
    ++used;
  }
  text[used] = 0;
  char* end = nullptr;
  double converted = std::strtod(text, &end);
  if (end == text || !std::isfinite(converted)) return false;
  *value = converted;
  return true;
}

int ParseMeterReply(const char* reply, size_t length, double* values, int max_values,
                    int* malformed) {
  if (malformed) *malformed = 0;
  if (!reply || !values || max_values <= 0) return 0;
  int stored = 0;
  for (size_t start = 0; start + kReadingFieldSize <= length && stored < max_values;
       start += kReadingFieldSize) {
    if (!ParseMeterReading(reply + start, kReadingWidth, &values[stored]) && malformed) {
      ++*malformed;
    }
    ++stored;
  }
  return stored;
}

}  // namespace provar
