#include "platform/os/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace provar::stop {
namespace {

// Lock-free atomics only: the handler may touch nothing else.
std::atomic<int> g_signal{0};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
std::atomic<Action> g_action{nullptr};
std::atomic<bool> g_action_started{false};

void OnSignal(int signal_number) {
  const int saved = errno;
  Request(signal_number);
  errno = saved;
}

}  // namespace

bool InstallSignalHandlers() {
  if (g_wake_read.load() < 0) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wake_read = pipe_fds[0];
    g_wake_write = pipe_fds[1];
  }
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

void Request(int signal_number) {
  int expected = 0;
  g_signal.compare_exchange_strong(expected, signal_number);
  const int fd = g_wake_write.load();
  if (fd >= 0) {
    const char byte = 1;
    // Full pipe: a byte is already waiting, which is all a waiter needs.
    (void)!::write(fd, &byte, 1);
  }
}

bool Requested() { return g_signal.load() != 0; }

int SignalNumber() { return g_signal.load(); }

void SetAction(Action action) { g_action = action; }

int WakeFd() {
  if (g_action.load() == nullptr || g_action_started.load()) return -1;
  return g_wake_read.load();
}

void Honour() {
  if (!Requested()) return;
  const Action action = g_action.load();
  if (action == nullptr) return;
  bool expected = false;
  if (!g_action_started.compare_exchange_strong(expected, true)) return;
  action(g_signal.load());
}

void ResetForTest() {
  g_action = nullptr;
  g_action_started = false;
  g_signal = 0;
  const int fd = g_wake_read.load();
  char drain[64];
  if (fd >= 0) {
    while (::read(fd, drain, sizeof drain) > 0) {
    }
  }
}

}  // namespace provar::stop
