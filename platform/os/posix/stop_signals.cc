// Stop requests on Linux: SIGINT, SIGTERM and SIGHUP, and a pipe that wakes the waits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/stop_request.h"
#include "platform/os/system_waits.h"

namespace provar {
namespace os {

std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

int StopWakeFd() { return stop::Armed() ? g_wake_read.load() : -1; }

bool MakeStopWake() {
  if (g_wake_read.load() >= 0) return true;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_wake_read = pipe_fds[0];
  g_wake_write = pipe_fds[1];
  return true;
}

void SignalStopWake() {
  const int fd = g_wake_write.load();
  if (fd < 0) return;
  const char byte = 1;
  // Full pipe: a byte is already waiting, which is all a waiter needs.
  (void)!::write(fd, &byte, 1);
}

void DrainStopWake() {
  const int fd = g_wake_read.load();
  char drain[64];
  if (fd < 0) return;
  while (::read(fd, drain, sizeof drain) > 0) {
  }
}

}  // namespace os

namespace stop {
namespace {

void OnSignal(int signal_number) {
  const int saved = errno;
  Request(signal_number);
  errno = saved;
}

}  // namespace

bool InstallSignalHandlers() {
  if (!os::MakeStopWake()) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes resume after the handler; waits (poll, nanosleep) return early and look
  // at the request.
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ok = ::sigaction(signal_number, &action, nullptr) == 0 && ok;
  }
  return ok;
}

void ActionFinished() {}

const char* RequestName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace stop
}  // namespace provar
