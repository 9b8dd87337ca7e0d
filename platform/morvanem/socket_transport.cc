// Socket transport. Network time-outs are about the peer's real behaviour, so they run on the
// real steady clock through poll(), whatever mode the program's clock is in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/transport.h"
#include "platform/morvanem/wire.h"

namespace morvanem {
namespace {

using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline; true when they came.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

class SocketTransport final : public Transport {
 public:
  SocketTransport(uint32_t address, uint16_t port) : address_(address), port_(port) {}
  ~SocketTransport() override { Disconnect(); }

  int32_t Connect(int timeout_ms) override {
    Disconnect();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return BRX_CONNECTION_LOST;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_);
    peer.sin_addr.s_addr = address_;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      int error = errno;
      if (error == EINPROGRESS) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
          error = ETIMEDOUT;
        } else {
          socklen_t size = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
      }
      if (error != 0) {
        close(fd);
        return BRX_CONNECTION_LOST;
      }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    return BRX_NOERROR;
  }

  bool Alive() override {
    if (fd_ < 0) return false;
    // Whatever is readable before a request is sent is stale (a late answer) or the peer's close.
    uint8_t scrap[512];
    for (;;) {
      const ssize_t got = recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      break;
    }
    Disconnect();
    return false;
  }

  void Disconnect() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int32_t Exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity,
                   size_t* answer_length, int timeout_ms) override {
    if (fd_ < 0) return BRX_CONNECTION_LOST;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    size_t sent = 0;
    while (sent < length) {
      const ssize_t n = send(fd_, request + sent, length - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd_, POLLOUT, deadline)) {
        continue;
      }
      return Fail(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? BRX_TIMEOUT
                                                                     : BRX_CONNECTION_LOST);
    }
    // The MBAP length tells how much follows; a stream that does not keep to it is dropped so
    // that the next exchange starts clean. The first read takes whatever has arrived (usually
    // the whole answer), so a round trip costs one wait and one read.
    if (capacity < 6) return Fail(BRX_ANSWER_TOO_LONG);
    size_t have = 0;
    int32_t code = Receive(answer, capacity, 6, &have, deadline);
    if (code != BRX_NOERROR) return Fail(code);
    const size_t total = 6 + static_cast<size_t>(Get16(answer + 4));
    if (total < kPduOffset + 1) return Fail(BRX_BAD_ANSWER_LENGTH);
    if (total > capacity) return Fail(BRX_ANSWER_TOO_LONG);
    if (have > total) return Fail(BRX_BAD_ANSWER_LENGTH);
    code = Receive(answer, total, total, &have, deadline);
    if (code != BRX_NOERROR) return Fail(code);
    uint8_t extra;
    const ssize_t more = recv(fd_, &extra, 1, MSG_DONTWAIT | MSG_PEEK);
    if (more > 0) return Fail(BRX_BAD_ANSWER_LENGTH);
    *answer_length = total;
    return BRX_NOERROR;
  }

 private:
  // Reads into buffer (never past capacity) until *have reaches want, waiting for data first.
  int32_t Receive(uint8_t* buffer, size_t capacity, size_t want, size_t* have,
                  SteadyClock::time_point deadline) {
    while (*have < want) {
      if (!WaitFor(fd_, POLLIN, deadline)) {
        return *have == 0 ? BRX_TIMEOUT : BRX_ANSWER_TOO_SHORT;
      }
      const ssize_t n = recv(fd_, buffer + *have, capacity - *have, MSG_DONTWAIT);
      if (n > 0) {
        *have += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return BRX_CONNECTION_LOST;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return BRX_CONNECTION_LOST;
    }
    return BRX_NOERROR;
  }

  int32_t Fail(int32_t code) {
    Disconnect();
    return code;
  }

  uint32_t address_;
  uint16_t port_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Transport> MakeSocketTransport(uint32_t address, uint16_t port) {
  return std::make_unique<SocketTransport>(address, port);
}

}  // namespace morvanem
