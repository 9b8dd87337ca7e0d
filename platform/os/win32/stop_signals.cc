// Stop requests on Windows: the console's Ctrl-C, Ctrl-Break and close events, and an event
// object that wakes the waits. The system calls the handler on a thread of its own, so the
// handler only records the request; the program's thread answers it at its next wait.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/os/stop_request.h"
#include "platform/os/system_waits.h"
#include "platform/os/win32/stop_event.h"

namespace provar {
namespace os {
namespace {

std::atomic<HANDLE> g_wake{nullptr};
// Set once the action has answered a request (stop::ActionFinished).
std::atomic<HANDLE> g_finished{nullptr};

}  // namespace

HANDLE StopEvent() { return stop::Armed() ? g_wake.load() : nullptr; }

bool MakeStopWake() {
  if (g_wake.load() != nullptr) return true;
  // Manual reset: a request stays visible to every wait until a test forgets it.
  HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr || finished == nullptr) {
    if (wake) ::CloseHandle(wake);
    if (finished) ::CloseHandle(finished);
    return false;
  }
  g_wake = wake;
  g_finished = finished;
  return true;
}

void SignalStopWake() {
  if (HANDLE wake = g_wake.load()) ::SetEvent(wake);
}

void DrainStopWake() {
  if (HANDLE wake = g_wake.load()) ::ResetEvent(wake);
  if (HANDLE finished = g_finished.load()) ::ResetEvent(finished);
}

}  // namespace os

namespace stop {
namespace {

// Windows ends the process soon after the handler of a close, log-off or shut-down event
// returns (about 5 s after the event): the handler waits for the answer up to a little less.
constexpr DWORD kCloseAnswerWaitMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      Request(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      Request(SIGBREAK);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Request(SIGTERM);
      // The run record must be finished before the process goes.
      if (HANDLE finished = os::g_finished.load()) {
        ::WaitForSingleObject(finished, kCloseAnswerWaitMs);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool InstallSignalHandlers() {
  if (!os::MakeStopWake()) return false;
  return ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

const char* RequestName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "Ctrl-C";
    case SIGBREAK:
      return "Ctrl-Break";
    case SIGTERM:
      return "console closed";
    default:
      return "a signal";
  }
}

void ActionFinished() {
  if (HANDLE finished = os::g_finished.load()) ::SetEvent(finished);
}

}  // namespace stop
}  // namespace provar
