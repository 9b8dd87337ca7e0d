#include "platform/os/process.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/system_waits.h"
#include "platform/os/win32/wide_text.h"

namespace provar {

int os::ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

const char* os::ProgramName() {
  // The executable's name without its folder and ".exe", as the Linux programs name themselves.
  static const std::string name = [] {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string full = length > 0 && length < MAX_PATH ? FromWide(path) : std::string("provar");
    const size_t slash = full.find_last_of("\\/");
    if (slash != std::string::npos) full.erase(0, slash + 1);
    if (full.size() > 4 && _stricmp(full.c_str() + full.size() - 4, ".exe") == 0) {
      full.resize(full.size() - 4);
    }
    return full;
  }();
  return name.c_str();
}

// Windows times its waits in whole milliseconds; scaled waits end their last stretch yielding
// (clock.h), so nothing more is asked of the system here.
void os::AskExactWakeups() {}

int64_t clock::ProcessCpuUs() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts 100 ns.
  return (ticks(kernel) + ticks(user)) / 10;
}

bool clock::UtcTime(int64_t epoch_seconds, std::tm* utc) {
  const __time64_t seconds = static_cast<__time64_t>(epoch_seconds);
  return _gmtime64_s(utc, &seconds) == 0;
}

}  // namespace provar
