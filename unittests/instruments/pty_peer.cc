/*
 * Provides the far end of a serial link for tests by opening a pseudo-terminal master, holding its
 * slave open in raw mode, and pointing PROVAR_COM1 at the slave path through a ScopedEnv. The
 * constructor starts a reader thread (Run) and returns only after that thread has set started_.
 * Run splits the bytes it reads into lines, writes any scripted answer back, and appends each line
 * to lines_. It then signals changed_, the same condition that WaitForLines and the constructor
 * wait on. The destructor wakes Run through a pipe, joins it, restores the environment and closes
 * the descriptors.
 */
#include "unittests/instruments/pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace provar::testing {

// The previous value is copied into old_ before setenv runs, because the pointer from getenv may
// not stay valid afterwards. A null value unsets the variable. A variable that was set, even to an
// empty string, is restored as set.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_old_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

PtyPeer::PtyPeer(Script script) : script_(std::move(script)) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On any failure master_ stays -1, so ok() is false and no thread is started. The destructor
  // then only closes descriptors that are not negative.
  if (master_ < 0) return;
  char path[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, path, sizeof path) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  path_ = path;
  // Held open so the master never sees a hang-up when the station closes its port; also lets
  // the test look at the station's receive queue.
  slave_hold_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  ::tcgetattr(slave_hold_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_hold_, TCSANOW, &tio);
  env_ = new ScopedEnv("PROVAR_COM1", path);
  thread_ = std::thread([this] { Run(); });
  // Back only once the thread runs: a test that forks right after would otherwise copy a
  // half-started thread's locks (the sanitizer's among them) into its child.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
}

PtyPeer::~PtyPeer() {
  if (thread_.joinable()) {
    char wake = 1;
    (void)!::write(wake_[1], &wake, 1);
    thread_.join();
  }
  delete env_;
  for (int fd : {master_, slave_hold_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtyPeer::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    // The loop stops on the first error or zero-length write, and any unsent rest is dropped
    // without a report.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> PtyPeer::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool PtyPeer::WaitForLines(size_t n, int limit_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                           [&] { return lines_.size() >= n; });
}

bool PtyPeer::WaitForStationQueue(uint32_t n, int limit_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int waiting = 0;
    ::ioctl(slave_hold_, FIONREAD, &waiting);
    // The match must be exact: a queue that grows past n is only reported after the deadline, as
    // false. If the ioctl fails, waiting stays 0.
    if (waiting == static_cast<int>(n)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void PtyPeer::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  changed_.notify_all();
  std::string line;
  char buffer[256];
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked before the master, so shutdown wins over pending data.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // On error n is -1 and the loop body does not run. Only '\n' ends a line, so '\r' stays in the
    // recorded text.
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      // The answer is written before the line is recorded. Once WaitForLines sees the line, the
      // reply is already on its way to the station.
      std::string answer = script_ ? script_(line) : std::string();
      if (!answer.empty()) Write(answer);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      changed_.notify_all();
      line.clear();
    }
  }
}

}  // namespace provar::testing
