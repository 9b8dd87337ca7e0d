// Feeds arbitrary bytes to the meter reply parser: whatever arrives on the serial line, the parser
// stays inside its buffers, stores no more values than asked for, and never hands on NaN or
// infinity as a reading.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/instruments/meter_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using provar::kReadingFieldSize;
  // The first byte picks how many readings the caller expects (1..64).
  int expected = size ? 1 + data[0] % 64 : 1;
  const char* reply = reinterpret_cast<const char*>(size ? data + 1 : data);
  size_t length = size ? size - 1 : 0;
  // Exactly sized, so a write past the count is caught by the address sanitizer.
  std::vector<double> values(static_cast<size_t>(expected));
  int malformed = 0;
  int stored = provar::ParseMeterReply(reply, length, values.data(), expected, &malformed);
  size_t fields = length / kReadingFieldSize;
  if (stored < 0 || stored > expected || static_cast<size_t>(stored) > fields) std::abort();
  if (malformed < 0 || malformed > stored) std::abort();
  for (int i = 0; i < stored; ++i) {
    if (!std::isfinite(values[static_cast<size_t>(i)])) std::abort();
  }
  // A single field: accepted or not, what comes back is a finite number (0 when refused).
  double one = -1.0;
  bool accepted = provar::ParseMeterReading(reply, length, &one);
  if (!std::isfinite(one) || (!accepted && one != 0.0)) std::abort();
  return 0;
}
