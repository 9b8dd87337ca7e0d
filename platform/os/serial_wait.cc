#include <algorithm>

#include "platform/os/clock.h"
#include "platform/os/serial_port.h"
#include "platform/os/stop_request.h"
#include "platform/os/system_waits.h"

namespace provar::serial {
namespace {

// Virtual time: the most a port wait blocks in real time, and how far the clock then moves.
constexpr int64_t kVirtualWaitSliceRealUs = 5'000;
constexpr int64_t kVirtualWaitStepMs = 1'000;

}  // namespace

bool WaitReadable(PortHandle port, int64_t deadline_ms) {
  stop::Honour();
  for (;;) {
    const bool is_virtual = clock::CurrentMode() == clock::Mode::kVirtual;
    const int64_t left_ms = deadline_ms - clock::MonotonicMs();
    const int64_t real_us = is_virtual ? (left_ms > 0 ? kVirtualWaitSliceRealUs : 0)
                                       : clock::RealMicrosUntil(deadline_ms);
    const int ready = os::WaitForPortOrStop(port, real_us);
    if (ready & 1) return true;
    if (ready & 2) {
      // The request ends the wait, whether its action ends the program or not.
      stop::Honour();
      return false;
    }
    if (left_ms <= 0) return false;
    if (is_virtual) {
      clock::AdvanceVirtualMs(std::min(left_ms, kVirtualWaitStepMs));
    } else if (clock::MonotonicMs() >= deadline_ms) {
      return false;
    }
  }
}

}  // namespace provar::serial
