// Serial ports of the test PC (termios). A port is known by its name ("COM1", "COM2:" ...); the
// name maps to a device path here, so the station never sees how the platform names its ports.
//
// Handles have two special values: kInvalidPortHandle (all bits set) is what a failed open gives,
// kNullPortHandle marks a port that was closed. Every operation on either fails quietly: writes
// send nothing, reads and queue counts give nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar::serial {

using PortHandle = int;
inline constexpr PortHandle kInvalidPortHandle = -1;
inline constexpr PortHandle kNullPortHandle = 0;

enum class Parity : uint8_t { kNone, kOdd, kEven };

// Line settings of an open port.
struct PortSettings {
  uint32_t baud_rate = 9600;
  uint8_t data_bits = 8;  // 5..8
  Parity parity = Parity::kNone;
  uint8_t stop_bits = 1;  // 1 or 2
  // Raises DTR and RTS once the port is set up. Output never waits for CTS, and the input side
  // has no flow control: on Linux CTS/RTS flow control (CRTSCTS) governs both directions at
  // once, and a cable that never raises CTS would stall every write. The meter's replies are a
  // few hundred bytes at most, far below the kernel's receive buffer. A port without modem lines
  // (a pseudo-terminal) refuses the request; that is not an error.
  bool raise_dtr_rts = false;
};

// The device path that stands for a port name: "COM1" is the path in PROVAR_COM1 (/dev/ttyS0 when
// unset), "COMn" and "COMn:" are /dev/ttyS<n-1>; any other name is taken as a path. Returns the
// length stored (bounded by capacity).
size_t ResolvePortPath(const char* port_name, char* path, size_t capacity);

// Opens the named port for exclusive reading and writing. On failure returns kInvalidPortHandle
// and stores the system error number in *error (when error is not null).
PortHandle OpenPort(const char* port_name, int* error);

// Makes reads return at once with whatever has been received, possibly nothing. False when the
// handle is not an open terminal.
bool SetPortTimeouts(PortHandle port);

// Raw mode with the given line settings. False when the port refuses them.
bool SetPortParameters(PortHandle port, const PortSettings& settings);

// Raises the DTR and RTS lines. False when the port has no modem lines (a pseudo-terminal) or
// is not open.
bool RaiseDtrRts(PortHandle port);

// Reads what has arrived, at most capacity bytes, without waiting. True with *bytes_read (0 when
// nothing is waiting) on success; false on a closed, invalid or failed port.
bool ReadPort(PortHandle port, void* buffer, size_t capacity, size_t* bytes_read);

// Writes all bytes. Waits (clock time) while the line is stalled, but gives up after
// kWriteStallLimitMs without progress so that a port held by its handshake cannot hang the
// program. True when everything was written; *bytes_written (may be null) tells how much was.
bool WritePort(PortHandle port, const void* data, size_t size, size_t* bytes_written);
inline constexpr int64_t kWriteStallLimitMs = 2000;

// Number of received bytes waiting to be read. False (and 0) on a closed or invalid port.
bool QueuedBytes(PortHandle port, uint32_t* count);

// Closes the port; nothing happens for the special handle values.
void ClosePort(PortHandle port);

}  // namespace provar::serial
