// The station's serial port: opens the first port of the port-name table with the line settings
// its owner gives, makes reads return at once, and closes the port again. No framing, no
// buffering: the owner reads and writes through the handle with the platform's port operations.
#pragma once

#include "platform/os/serial_port.h"

namespace provar {

inline constexpr int kComPortCount = 8;

// The station's port names; only the first is ever opened (the meter sits on COM1).
extern const char* const kComPortNames[kComPortCount];

class Serial {
 public:
  // Opens kComPortNames[0]. Always yields an object: Handle() is serial::kInvalidPortHandle when
  // the port could not be opened, and serial::kNullPortHandle when a set-up step was refused
  // (every later operation on it then fails quietly).
  explicit Serial(const serial::PortSettings& settings);
  virtual ~Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  serial::PortHandle Handle() const { return handle_; }
  // The system error of a failed open (0 otherwise).
  int OpenError() const { return open_error_; }

 private:
  serial::PortHandle handle_ = serial::kNullPortHandle;
  int open_error_ = 0;
};

}  // namespace provar
