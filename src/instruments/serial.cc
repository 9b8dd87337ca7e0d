/*
 * Opens the first named port for its owner, then sets its time-outs and line parameters. A failed
 * open leaves kInvalidPortHandle with the system error kept, a refused set-up step closes the port
 * and leaves kNullPortHandle, and destruction closes any port still open.
 */
#include "src/instruments/serial.h"

#include "platform/os/console.h"

namespace provar {

const char* const kComPortNames[kComPortCount] = {
    "COM1", "COM2:", "COM3:", "COM4:", "COM5:", "COM6:", "COM7:", "COM8:"};

Serial::Serial(const serial::PortSettings& settings) {
  handle_ = serial::OpenPort(kComPortNames[0], &open_error_);
  if (handle_ == serial::kInvalidPortHandle) {
    ConsolePrintf("ERROR: Could not open %s (char *), %i\r\n", kComPortNames[0], open_error_);
    return;
  }
  if (!serial::SetPortTimeouts(handle_)) {
    serial::ClosePort(handle_);
    handle_ = serial::kNullPortHandle;
    ConsolePrintf("ERROR: Could not set com port time-outs");
  }
  if (!serial::SetPortParameters(handle_, settings)) {
    // This step also runs after a refused time-out step; the check keeps an already closed handle
    // from being closed again.
    if (handle_ != serial::kNullPortHandle) serial::ClosePort(handle_);
    handle_ = serial::kNullPortHandle;
    ConsolePrintf("ERROR: Could not set com port parameters");
  }
}

Serial::~Serial() {
  if (handle_ != serial::kNullPortHandle) {
    serial::ClosePort(handle_);
    handle_ = serial::kNullPortHandle;
  }
}

}  // namespace provar
