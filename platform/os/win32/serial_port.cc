#include "platform/os/serial_port.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"
#include "platform/os/system_waits.h"
#include "platform/os/text.h"
#include "platform/os/win32/comm_api.h"
#include "platform/os/win32/wide_text.h"

namespace provar::serial {
namespace {

bool IsOpen(PortHandle port) { return port != kInvalidPortHandle && port != kNullPortHandle; }

HANDLE H(PortHandle port) { return reinterpret_cast<HANDLE>(port); }

// "COMn" or "COMn:" with n in 1..256; 0 for any other name.
int ComNumber(const char* name) {
  if (std::strncmp(name, "COM", 3) != 0) return 0;
  char* end = nullptr;
  const long number = std::strtol(name + 3, &end, 10);
  if (end == name + 3 || number < 1 || number > 256) return 0;
  if (*end != 0 && !(end[0] == ':' && end[1] == 0)) return 0;
  return static_cast<int>(number);
}

}  // namespace

CommApi SystemComm() {
  return CommApi{::CreateFileW, ::SetCommTimeouts,  ::SetCommState, ::ClearCommError, ::ReadFile,
                 ::WriteFile,   ::FlushFileBuffers, ::CloseHandle,  ::GetLastError};
}

CommApi& Comm() {
  static CommApi api = SystemComm();
  return api;
}

size_t ResolvePortPath(const char* port_name, char* path, size_t capacity) {
  if (!port_name) return text::Copy(path, capacity, "");
  const char* name = port_name;
  if (std::strcmp(port_name, "COM1") == 0 || std::strcmp(port_name, "COM1:") == 0) {
    // The meter sits on COM1; a station PC that has it elsewhere names the port.
    const char* chosen = Com1Choice();
    if (chosen == nullptr) return text::Copy(path, capacity, "COM1");
    name = chosen;
  }
  const int number = ComNumber(name);
  if (number >= 1 && number <= 9) return text::Format(path, capacity, "COM%d", number);
  // COM10 and up, and names with a colon, open only through the device namespace.
  if (number > 9) return text::Format(path, capacity, "\\\\.\\COM%d", number);
  return text::Copy(path, capacity, name);
}

PortHandle OpenPort(const char* port_name, int* error) {
  char path[256];
  ResolvePortPath(port_name, path, sizeof path);
  const std::wstring wide = os::ToWide(path);
  // Read and write, no sharing (one owner at a time), opened only when it exists.
  HANDLE handle = Comm().create_file(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    if (error) *error = static_cast<int>(Comm().get_last_error());
    return kInvalidPortHandle;
  }
  return reinterpret_cast<PortHandle>(handle);
}

bool SetPortTimeouts(PortHandle port) {
  if (!IsOpen(port)) return false;
  // A read returns at once with whatever has been received, possibly nothing; writes have no
  // time-out of their own (WritePort bounds a stalled line).
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  return Comm().set_comm_timeouts(H(port), &timeouts) != 0;
}

bool SetPortParameters(PortHandle port, const PortSettings& settings) {
  if (!IsOpen(port)) return false;
  if (settings.data_bits < 5 || settings.data_bits > 8) return false;
  if (settings.stop_bits != 1 && settings.stop_bits != 2) return false;
  // Every field not set here is zero: no software flow control, no waiting for CTS or DSR, no
  // special characters, errors never abort a read.
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = settings.baud_rate;
  dcb.fBinary = 1;
  if (settings.dtr_rts_handshake) {
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  }
  dcb.ByteSize = settings.data_bits;
  switch (settings.parity) {
    case Parity::kNone:
      dcb.Parity = NOPARITY;
      break;
    case Parity::kOdd:
      dcb.Parity = ODDPARITY;
      dcb.fParity = 1;
      break;
    case Parity::kEven:
      dcb.Parity = EVENPARITY;
      dcb.fParity = 1;
      break;
  }
  dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  return Comm().set_comm_state(H(port), &dcb) != 0;
}

bool ReadPort(PortHandle port, void* buffer, size_t capacity, size_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  if (!IsOpen(port) || !buffer) return false;
  if (capacity == 0) return true;
  DWORD got = 0;
  const DWORD ask = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  if (!Comm().read_file(H(port), buffer, ask, &got, nullptr)) return false;
  if (bytes_read) *bytes_read = got;
  return true;
}

bool DrainPort(PortHandle port) { return IsOpen(port) && Comm().flush_file_buffers(H(port)) != 0; }

bool QueuedBytes(PortHandle port, uint32_t* count) {
  if (count) *count = 0;
  if (!IsOpen(port)) return false;
  DWORD errors = 0;
  COMSTAT status{};
  if (!Comm().clear_comm_error(H(port), &errors, &status)) return false;
  if (count) *count = status.cbInQue;
  return true;
}

void ClosePort(PortHandle port) {
  if (IsOpen(port)) Comm().close_handle(H(port));
}

}  // namespace provar::serial

namespace provar {
namespace {

constexpr int64_t kPortLookUs = 1000;

}  // namespace

bool os::PortIsOpen(intptr_t port) { return serial::IsOpen(port); }

bool os::WritePortOnce(intptr_t port, const void* data, size_t size, size_t* written) {
  *written = 0;
  if (!serial::IsOpen(port)) return false;
  DWORD wrote = 0;
  const DWORD ask = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!serial::Comm().write_file(serial::H(port), data, ask, &wrote, nullptr)) return false;
  *written = wrote;
  return true;
}

// Windows has no wait on "bytes arrived" for a port opened without overlapped I/O: the receive
// queue is looked at every millisecond (a 9600 baud character takes about one).
int os::WaitForPortOrStop(intptr_t port, int64_t real_us) {
  using Steady = std::chrono::steady_clock;
  if (port == serial::kInvalidPortHandle || port == serial::kNullPortHandle) {
    return os::WaitForStopRequest(real_us) ? 2 : 0;
  }
  const auto end = Steady::now() + std::chrono::microseconds(real_us);
  for (;;) {
    uint32_t queued = 0;
    // A port that fails counts as readable: its read tells.
    if (!serial::QueuedBytes(port, &queued) || queued > 0) return 1;
    const int64_t left_us =
        std::chrono::duration_cast<std::chrono::microseconds>(end - Steady::now()).count();
    if (left_us <= 0) return 0;
    if (os::WaitForStopRequest(std::min(left_us, kPortLookUs))) return 2;
  }
}

}  // namespace provar
