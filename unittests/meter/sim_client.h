// The station's end of the simulated meter's terminal, for tests that talk to it byte by byte.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace provar::testing {

class SimClient {
 public:
  explicit SimClient(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~SimClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  void Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Everything up to and including the next CR LF, or what arrived within limit_ms of real time
  // (empty when nothing came).
  std::string ReadLine(int limit_ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[512];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::string rest;
    rest.swap(buffer_);
    return rest;
  }

  // A query and its answer.
  std::string Ask(const std::string& query, int limit_ms = 2000) {
    Send(query);
    return ReadLine(limit_ms);
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace provar::testing
