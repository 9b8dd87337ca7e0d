// Descriptor waits on Linux, shared by the clock, the console and the serial port.
#pragma once

#include <cstdint>

namespace provar::os {

// The stop wake-up's read end while a request would be answered, else -1.
int StopWakeFd();

// Blocks up to real_us until fd (-1: none) or the stop wake-up is readable. Bit 0 of the result:
// fd (a failed descriptor counts as readable: its read tells); bit 1: the stop wake-up.
int PollReadable(int fd, int64_t real_us);

}  // namespace provar::os
