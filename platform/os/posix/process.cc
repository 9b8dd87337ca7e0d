#include "platform/os/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/os/clock.h"
#include "platform/os/system_waits.h"

namespace provar {

int os::ProcessId() { return static_cast<int>(::getpid()); }

const char* os::ProgramName() { return program_invocation_short_name; }

void os::AskExactWakeups() {
  // The kernel may let a sleep run 50 us late by default, to batch wake-ups: nothing against a
  // real millisecond, five times a scaled one at 0.001 (this thread and the threads it starts
  // afterwards).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

int64_t clock::ProcessCpuUs() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1'000'000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

bool clock::UtcTime(int64_t epoch_seconds, std::tm* utc) {
  const time_t seconds = static_cast<time_t>(epoch_seconds);
  return ::gmtime_r(&seconds, utc) != nullptr;
}

}  // namespace provar
