/*
 * Writes a buffer through repeated single writes, sleeping 1 ms whenever the line takes nothing.
 */
#include "platform/os/clock.h"
#include "platform/os/serial_port.h"
#include "platform/os/system_waits.h"

namespace provar::serial {

bool WritePort(PortHandle port, const void* data, size_t size, size_t* bytes_written) {
  if (bytes_written) *bytes_written = 0;
  if (!os::PortIsOpen(port) || (!data && size)) return false;
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  int64_t last_progress = clock::MonotonicMs();
  bool ok = true;
  while (done < size) {
    size_t n = 0;
    if (!os::WritePortOnce(port, bytes + done, size - done, &n)) {
      ok = false;
      break;
    }
    if (n > 0) {
      done += n;
      last_progress = clock::MonotonicMs();
      continue;
    }
    // A line held by its handshake: wait, but not for good.
    if (clock::MonotonicMs() - last_progress >= kWriteStallLimitMs) break;
    clock::SleepMs(1);
  }
  if (bytes_written) *bytes_written = done;
  return ok && done == size;
}

}  // namespace provar::serial
