/*
 * Both sides of a loopback benchmark keep to fixed-size exchanges. ReadAll and WriteAll loop until
 * every byte has moved, NoDelay turns off Nagle batching, and ServeEcho and EchoRoundTrip pair
 * them. Each request of request_bytes gets one answer of answer_bytes. Both ends must agree on
 * both sizes, or one side waits forever.
 */
#include "perf/raw_echo/raw_echo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace provar::perf {

bool ReadAll(int fd, uint8_t* buffer, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = recv(fd, buffer + have, n - have, 0);
    // Zero means the peer closed and a negative value means an error. Both end the loop, since no
    // partial read counts.
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* buffer, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would kill the process.
    const ssize_t put = send(fd, buffer + sent, n - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void ServeEcho(int fd, size_t request_bytes, size_t answer_bytes) {
  std::vector<uint8_t> request(request_bytes);
  std::vector<uint8_t> answer(answer_bytes, 0x5A);
  // The loop ends only when a read or write fails, normally when the client closes its socket and
  // recv returns 0.
  while (ReadAll(fd, request.data(), request.size()) &&
         WriteAll(fd, answer.data(), answer.size())) {
  }
}

bool EchoRoundTrip(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) {
  return WriteAll(fd, request.data(), request.size()) &&
         ReadAll(fd, answer->data(), answer->size());
}

}  // namespace provar::perf
