// The waits only the operating system can do, one implementation per system (posix/, win32/).
// Internal to platform/os: the program waits through the clock, the serial port and the console.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar::os {

// Blocks for up to real_us real microseconds; returns early, true, when a stop request comes
// in while one would be answered (stop::Armed()).
bool WaitForStopRequest(int64_t real_us);

// Blocks until standard input has something to read, or a stop request comes in; true for the
// stop request.
bool WaitForInputOrStop();

// Blocks up to real_us until the serial port (an open handle of serial_port.h) has bytes to read
// or has failed, or a stop request comes in. Bit 0 of the result: the port; bit 1: the request.
int WaitForPortOrStop(intptr_t port, int64_t real_us);

// One write to a serial port (an open handle of serial_port.h): true with *written (0 while the
// line is held for now), false when the port is not open or failed. serial::WritePort loops on it.
bool WritePortOnce(intptr_t port, const void* data, size_t size, size_t* written);
// True for a handle that names an open port (not one of serial_port.h's special values).
bool PortIsOpen(intptr_t port);

// Asks the system to end timed waits exactly on time, not batched with others (scaled time).
void AskExactWakeups();

// The stop request's wake-up: made once by the handlers' installation, signalled by each request
// (async-signal-safe), drained by tests.
bool MakeStopWake();
void SignalStopWake();
void DrainStopWake();

}  // namespace provar::os
