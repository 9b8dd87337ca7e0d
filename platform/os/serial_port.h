// Serial ports of the test PC: the Windows communications API on Windows, termios on Linux. A
// port is known by its name ("COM1", "COM2:" ...); the name maps to the system's own name for it
// here, so the station never sees how the platform names its ports.
//
// Handles have two special values: kInvalidPortHandle (all bits set) is what a failed open gives,
// kNullPortHandle marks a port that was closed. Every operation on either fails quietly: writes
// send nothing, reads and queue counts give nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar::serial {

// The system's handle of an open port (a Windows HANDLE, a Linux descriptor), as an integer.
using PortHandle = intptr_t;
inline constexpr PortHandle kInvalidPortHandle = -1;
inline constexpr PortHandle kNullPortHandle = 0;

enum class Parity : uint8_t { kNone, kOdd, kEven };

// Line settings of an open port.
struct PortSettings {
  uint32_t baud_rate = 9600;
  uint8_t data_bits = 8;  // 5..8
  Parity parity = Parity::kNone;
  uint8_t stop_bits = 1;  // 1 or 2
  // DTR/RTS handshake. Output never waits for CTS or DSR. On Windows DTR and RTS are driven by
  // the driver's input handshake (DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE). On Linux DTR and
  // RTS are only raised once the port is set up, with no flow control: CTS/RTS flow control
  // (CRTSCTS) governs both directions at once there, and a cable that never raises CTS would
  // stall every write; the meter's replies are a few hundred bytes at most, far below the
  // kernel's receive buffer. A port without modem lines (a pseudo-terminal) refuses to raise
  // them; that is not an error.
  bool dtr_rts_handshake = false;
};

// The system's name of a port, as OpenPort opens it. On Linux "COM1" is the device path
// Com1Choice() gives (/dev/ttyS0 when none), "COMn" and "COMn:" are /dev/ttyS<n-1>, and any other
// name is taken as a path. On Windows "COM1" is COM1 itself, or the port Com1Choice() names (such
// as "COM3"); ports other than COM1 to COM9 are opened as "\\.\COMn". Returns the length stored
// (bounded by capacity).
size_t ResolvePortPath(const char* port_name, char* path, size_t capacity);

// What COM1 stands for when PROVAR_COM1 is not in the environment: the station's settings file may
// name it (a device path on Linux, a port such as "COM3" on Windows). Null or empty: the default.
void SetCom1Setting(const char* name);

// PROVAR_COM1 from the environment when set, else the setting above; null when neither names a
// port.
const char* Com1Choice();

// Opens the named port for exclusive reading and writing. On failure returns kInvalidPortHandle
// and stores the system's error code (errno, GetLastError) in *error (when error is not null).
PortHandle OpenPort(const char* port_name, int* error);

// Makes reads return at once with whatever has been received, possibly nothing. False when the
// handle is not an open terminal.
bool SetPortTimeouts(PortHandle port);

// Raw mode with the given line settings. False when the port refuses them.
bool SetPortParameters(PortHandle port, const PortSettings& settings);

// Reads what has arrived, at most capacity bytes, without waiting. True with *bytes_read (0 when
// nothing is waiting) on success; false on a closed, invalid or failed port.
bool ReadPort(PortHandle port, void* buffer, size_t capacity, size_t* bytes_read);

// Writes all bytes. Waits (clock time) while the line is stalled, but gives up after
// kWriteStallLimitMs without progress so that a port held by its handshake cannot hang the
// program. True when everything was written; *bytes_written (may be null) tells how much was.
bool WritePort(PortHandle port, const void* data, size_t size, size_t* bytes_written);
inline constexpr int64_t kWriteStallLimitMs = 2000;

// Waits until everything written to the port has left it (tcdrain, FlushFileBuffers), so that a
// last command reaches the instrument even when the program ends right after it. False on a
// closed, invalid or failed port.
bool DrainPort(PortHandle port);

// Number of received bytes waiting to be read. False (and 0) on a closed or invalid port.
bool QueuedBytes(PortHandle port, uint32_t* count);

// Waits until the port has bytes to read (or has failed) or the clock reaches `deadline_ms`
// (MonotonicMs); true when it has. In virtual time a wait blocks at most a short real slice, then
// the clock moves on by up to a second: deadlines are reached quickly, and a peer living in real
// time still gets its chance to answer. A stop request ends the wait and runs its action, as it
// does in clock::SleepMs.
bool WaitReadable(PortHandle port, int64_t deadline_ms);

// Closes the port; nothing happens for the special handle values.
void ClosePort(PortHandle port);

}  // namespace provar::serial
