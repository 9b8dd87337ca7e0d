/*
 * Implements the system waits with poll and ppoll, each on a descriptor beside the stop pipe's
 * read end. StopWakeFd() is -1 unless stop::Armed(), and poll ignores negative descriptors, so the
 * pipe then wakes nothing.
 */
#include "platform/os/system_waits.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/os/posix/poll_wait.h"

namespace provar::os {

int PollReadable(int fd, int64_t real_us) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {StopWakeFd(), POLLIN, 0}};
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(real_us);
  for (;;) {
    const int64_t left_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                end - std::chrono::steady_clock::now())
                                .count();
    timespec wait{};
    if (left_us > 0) {
      wait.tv_sec = static_cast<time_t>(left_us / 1'000'000);
      wait.tv_nsec = static_cast<long>(left_us % 1'000'000) * 1000;
    }
    const int n = ::ppoll(fds, 2, &wait, nullptr);
    // Bit 0 means fd is ready or failed, bit 1 means the stop pipe holds a byte; both ready gives
    // 3.
    if (n > 0) return ((fds[0].revents != 0) ? 1 : 0) | ((fds[1].revents != 0) ? 2 : 0);
    // After EINTR the poll restarts with the time left, unless none was left.
    if (n == 0 || errno != EINTR || left_us <= 0) return 0;
  }
}

bool WaitForStopRequest(int64_t real_us) {
  if (StopWakeFd() < 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(real_us));
    return false;
  }
  return (PollReadable(-1, real_us) & 2) != 0;
}

bool WaitForInputOrStop() {
  const int wake_fd = StopWakeFd();
  // Without the stop pipe this returns false at once instead of blocking on input.
  if (wake_fd < 0) return false;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return fds[1].revents != 0;
}

}  // namespace provar::os
