#include "platform/os/system_waits.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/os/win32/stop_event.h"

namespace provar::os {
namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

// Windows waits in whole milliseconds: the part below one is spent yielding, so short scaled
// waits end on time.
bool WaitForStopRequest(int64_t real_us) {
  const auto end = Steady::now() + std::chrono::microseconds(real_us);
  HANDLE stop = StopEvent();
  const int64_t whole_ms = real_us / 1000;
  if (whole_ms > 0) {
    if (stop != nullptr) {
      if (::WaitForSingleObject(stop, static_cast<DWORD>(std::min<int64_t>(
                                          whole_ms, INFINITE - 1))) == WAIT_OBJECT_0) {
        return true;
      }
    } else {
      ::Sleep(static_cast<DWORD>(std::min<int64_t>(whole_ms, INFINITE - 1)));
    }
  }
  while (Steady::now() < end) {
    if (stop != nullptr && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return true;
    std::this_thread::yield();
  }
  return stop != nullptr && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

bool WaitForInputOrStop() {
  HANDLE stop = StopEvent();
  if (stop == nullptr) return false;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const DWORD type = input != nullptr && input != INVALID_HANDLE_VALUE ? ::GetFileType(input) : 0;
  if (type == FILE_TYPE_PIPE) {
    // A pipe cannot be waited on: look at it between short waits for the request.
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
        return false;
      }
      if (::WaitForSingleObject(stop, 10) == WAIT_OBJECT_0) return true;
    }
  }
  if (type == FILE_TYPE_CHAR) {
    // A console: its handle is signalled by any input event; the read itself waits for the key.
    HANDLE both[2] = {stop, input};
    return ::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
  }
  return false;  // a file or nothing: the read answers at once
}

}  // namespace provar::os
