/*
 * Maps the port interface onto POSIX terminals. A port handle is the file descriptor itself,
 * opened non-blocking and locked with flock. SetPortParameters and SetPortTimeouts configure raw
 * mode, and either may run first, since each keeps the other's settings. Reads and writes never
 * block and report "nothing now" as success with zero bytes, leaving any waiting to
 * WaitForPortOrStop.
 */
#include "platform/os/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"
#include "platform/os/posix/poll_wait.h"
#include "platform/os/system_waits.h"
#include "platform/os/text.h"

namespace provar::serial {
namespace {

// Special handle values never name a descriptor; an open port is always above the standard
// streams, so a stray null handle can never reach standard input.
bool IsOpen(PortHandle port) { return port > 2 && port <= INT32_MAX; }

// Only the rates in this table are accepted; any other rate, such as 14400, makes
// SetPortParameters fail before the port is touched.
bool BaudConstant(uint32_t baud, speed_t* speed) {
  struct Entry {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Entry kRates[] = {
      {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
      {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400},
  };
  for (const Entry& e : kRates) {
    if (e.baud == baud) {
      *speed = e.speed;
      return true;
    }
  }
  return false;
}

// Sizes outside 5 to 8 would fall to CS8, but SetPortParameters refuses them before asking.
tcflag_t DataBitsFlag(uint8_t bits) {
  switch (bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

int Fd(PortHandle port) { return static_cast<int>(port); }

// A port without modem lines (a pseudo-terminal) refuses; that is not an error.
void RaiseDtrRts(PortHandle port) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(Fd(port), TIOCMBIS, &lines);
}

}  // namespace

// Maps Windows port names to device paths: "COM1" goes to Com1Choice() or /dev/ttyS0, and "COM3"
// or "COM3:" to /dev/ttyS2 (the number minus one). Names such as "COM0", "COM257" or "COM3x", like
// any other path, pass through unchanged.
size_t ResolvePortPath(const char* port_name, char* path, size_t capacity) {
  if (!port_name) return text::Copy(path, capacity, "");
  if (std::strcmp(port_name, "COM1") == 0 || std::strcmp(port_name, "COM1:") == 0) {
    const char* chosen = Com1Choice();
    return text::Copy(path, capacity, chosen != nullptr ? chosen : "/dev/ttyS0");
  }
  if (std::strncmp(port_name, "COM", 3) == 0) {
    char* end = nullptr;
    long number = std::strtol(port_name + 3, &end, 10);
    if (end != port_name + 3 && number >= 1 && number <= 256 &&
        (*end == 0 || (end[0] == ':' && end[1] == 0))) {
      return text::Format(path, capacity, "/dev/ttyS%ld", number - 1);
    }
  }
  return text::Copy(path, capacity, port_name);
}

PortHandle OpenPort(const char* port_name, int* error) {
  char path[256];
  ResolvePortPath(port_name, path, sizeof path);
  // Non-blocking so that opening a modem port never waits for its carrier, and reads return at
  // once; the controlling terminal of the program stays what it is.
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return kInvalidPortHandle;
  }
  // IsOpen refuses descriptors 0 to 2, so a port opened there (because a standard stream was
  // closed) is moved to the lowest free number from 3. errno is saved before close can change it.
  if (fd <= 2) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    if (moved < 0) {
      if (error) *error = saved;
      return kInvalidPortHandle;
    }
    fd = moved;
  }
  // One owner at a time. An advisory lock dies with its process, so a crashed station never
  // leaves the port locked.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    ::close(fd);
    if (error) *error = saved;
    return kInvalidPortHandle;
  }
  return fd;
}

bool SetPortTimeouts(PortHandle port) {
  if (!IsOpen(port)) return false;
  termios tio{};
  if (::tcgetattr(Fd(port), &tio) != 0) return false;
  // With VMIN and VTIME at zero, read returns at once with whatever is queued, even nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(Fd(port), TCSANOW, &tio) != 0) return false;
  int flags = ::fcntl(Fd(port), F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(Fd(port), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetPortParameters(PortHandle port, const PortSettings& settings) {
  if (!IsOpen(port)) return false;
  speed_t speed = 0;
  if (!BaudConstant(settings.baud_rate, &speed)) return false;
  if (settings.data_bits < 5 || settings.data_bits > 8) return false;
  if (settings.stop_bits != 1 && settings.stop_bits != 2) return false;
  termios tio{};
  if (::tcgetattr(Fd(port), &tio) != 0) return false;
  // These are saved so that SetPortTimeouts may run before or after this call.
  cc_t vmin = tio.c_cc[VMIN];
  cc_t vtime = tio.c_cc[VTIME];
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = vmin;  // keep the read time-outs set before
  tio.c_cc[VTIME] = vtime;
  // No hardware flow control is used; CLOCAL ignores the modem lines and CREAD enables the
  // receiver. Even parity sets PARENB alone, and odd parity adds PARODD.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= DataBitsFlag(settings.data_bits) | CREAD | CLOCAL;
  if (settings.parity != Parity::kNone) tio.c_cflag |= PARENB;
  if (settings.parity == Parity::kOdd) tio.c_cflag |= PARODD;
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;
  if (::tcsetattr(Fd(port), TCSANOW, &tio) != 0) return false;
  if (settings.dtr_rts_handshake) RaiseDtrRts(port);
  return true;
}

bool ReadPort(PortHandle port, void* buffer, size_t capacity, size_t* bytes_read) {
  if (bytes_read) *bytes_read = 0;
  if (!IsOpen(port) || !buffer) return false;
  if (capacity == 0) return true;
  for (;;) {
    // A zero-byte read and EAGAIN both mean nothing is queued, and both return true with
    // bytes_read 0; EINTR is retried, and any other error returns false.
    ssize_t n = ::read(Fd(port), buffer, capacity);
    if (n >= 0) {
      if (bytes_read) *bytes_read = static_cast<size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool DrainPort(PortHandle port) {
  if (!IsOpen(port)) return false;
  for (;;) {
    // tcdrain blocks until all written output has been sent.
    if (::tcdrain(Fd(port)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool QueuedBytes(PortHandle port, uint32_t* count) {
  if (count) *count = 0;
  if (!IsOpen(port)) return false;
  int waiting = 0;
  if (::ioctl(Fd(port), FIONREAD, &waiting) != 0) return false;
  if (count) *count = waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
  return true;
}

void ClosePort(PortHandle port) {
  // Closing the descriptor also drops the flock taken in OpenPort.
  if (IsOpen(port)) ::close(Fd(port));
}

}  // namespace provar::serial

namespace provar {

bool os::PortIsOpen(intptr_t port) { return serial::IsOpen(port); }

bool os::WritePortOnce(intptr_t port, const void* data, size_t size, size_t* written) {
  *written = 0;
  if (!serial::IsOpen(port)) return false;
  for (;;) {
    // This is a single write call, so it may take only part of data. A full output buffer returns
    // true with *written 0, and the caller waits and retries.
    const ssize_t n = ::write(serial::Fd(port), data, size);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int os::WaitForPortOrStop(intptr_t port, int64_t real_us) {
  // The range check is the same as IsOpen's; outside it, -1 makes the poll wait only for the stop
  // wake-up, for up to real_us.
  return os::PollReadable(port > 2 && port <= INT32_MAX ? static_cast<int>(port) : -1, real_us);
}

}  // namespace provar
