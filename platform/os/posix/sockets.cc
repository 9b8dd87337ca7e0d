/*
 * Implements the socket calls on POSIX descriptors, with errno values as error codes. Startup only
 * ignores SIGPIPE. ConnectWithin makes the socket non-blocking, starts the connection, bounds it
 * with Wait and then restores blocking mode. Send, Receive, Wait and PeerClosed retry any call cut
 * short by a signal.
 */
#include "platform/os/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace provar::sockets {
namespace {

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// A handle counts as open only when it fits a non-negative int, so kNoSocket (-1) is never passed
// to the system.
bool IsOpen(SocketHandle socket) { return socket >= 0 && socket <= INT32_MAX; }

bool SetTimeout(SocketHandle socket, int option, int timeout_ms) {
  // A zero timeval would mean no time-out at all, so 0 or less becomes 1 ms. For 1500 ms the
  // timeval is 1 s and 500000 us.
  if (timeout_ms < 1) timeout_ms = 1;
  timeval tv{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  return ::setsockopt(Fd(socket), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

int Startup(unsigned short requested_version, unsigned short* obtained_version) {
  // A peer closing the connection must give an error code, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (obtained_version != nullptr) *obtained_version = requested_version;
  return 0;
}

int Cleanup() { return 0; }

int LastError() { return errno; }

int TimedOutError() { return ETIMEDOUT; }

int InvalidArgumentError() { return EINVAL; }

SocketHandle OpenTcp(int* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // *error is written only on failure.
  if (fd < 0 && error != nullptr) *error = errno;
  return fd < 0 ? kNoSocket : fd;
}

int ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, int timeout_ms) {
  if (!IsOpen(socket)) return EBADF;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  if (!SetBlocking(socket, false)) return errno;
  int error = 0;
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    error = errno;
    // The connection goes on in the background, and the socket becomes writable once it ends
    // either way; SO_ERROR then holds its outcome (0 when connected). When Wait fails, error
    // already holds Wait's code.
    if (error == EINPROGRESS) {
      const int ready = Wait(socket, Direction::kSend, timeout_ms, &error);
      socklen_t size = sizeof error;
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready > 0 && ::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
    }
  }
  // Blocking is restored on every path, but a failure to restore it is reported only when the
  // connection succeeded, so the first error wins.
  if (!SetBlocking(socket, true) && error == 0) error = errno;
  return error;
}

bool SetBlocking(SocketHandle socket, bool blocking) {
  if (!IsOpen(socket)) return false;
  const int flags = ::fcntl(Fd(socket), F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(Fd(socket), F_SETFL, wanted) == 0;
}

bool SetReceiveTimeout(SocketHandle socket, int timeout_ms) {
  return IsOpen(socket) && SetTimeout(socket, SO_RCVTIMEO, timeout_ms);
}

bool SetSendTimeout(SocketHandle socket, int timeout_ms) {
  return IsOpen(socket) && SetTimeout(socket, SO_SNDTIMEO, timeout_ms);
}

void SetNoDelay(SocketHandle socket) {
  const int one = 1;
  if (IsOpen(socket)) ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int Wait(SocketHandle socket, Direction direction, int timeout_ms, int* error) {
  if (!IsOpen(socket)) {
    if (error) *error = EBADF;
    return -1;
  }
  pollfd p{Fd(socket), static_cast<short>(direction == Direction::kReceive ? POLLIN : POLLOUT), 0};
  // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time left.
  // Once that time is gone, the poll only looks and does not wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return 1;
    if (ready == 0) return 0;
    if (errno != EINTR) {
      if (error) *error = errno;
      return -1;
    }
  }
}

int64_t Send(SocketHandle socket, const void* data, size_t size, int* error) {
  for (;;) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even when Startup was never called.
    const ssize_t n = ::send(Fd(socket), data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return -1;
  }
}

int64_t Receive(SocketHandle socket, void* buffer, size_t capacity, int* error) {
  for (;;) {
    const ssize_t n = ::recv(Fd(socket), buffer, capacity, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return -1;
  }
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool PeerClosed(SocketHandle socket) {
  if (!IsOpen(socket)) return true;
  uint8_t byte;
  for (;;) {
    // Peeking leaves a waiting answer in place. A byte means the connection is open, 0 means the
    // peer closed, and no data yet means open; any other error counts as closed.
    const ssize_t got = ::recv(Fd(socket), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got > 0) return false;
    if (got < 0 && errno == EINTR) continue;
    return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

void Close(SocketHandle socket) {
  if (IsOpen(socket)) ::close(Fd(socket));
}

bool MakeConnectedPair(SocketHandle pair[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
}

}  // namespace provar::sockets
