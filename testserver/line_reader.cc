/*
 * Splits a socket's bytes into bounded lines for a caller that calls Next in a loop; bytes that
 * follow a returned line stay buffered for the next call.
 */
#include "testserver/line_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace provar::testserver {

LineReader::Result LineReader::Next(std::string* line, int idle_timeout_ms) {
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      // A CR just before the LF is dropped, so "AB\r\n" and "AB\n" both yield "AB", and the limit
      // is checked on that length.
      size_t length = end > 0 && pending_[end - 1] == '\r' ? end - 1 : end;
      if (length > limit_) return Result::kTooLong;
      line->assign(pending_, 0, length);
      pending_.erase(0, end + 1);
      return Result::kLine;
    }
    // The limit plus room for CR LF: anything longer can no longer be a valid line.
    if (pending_.size() > limit_ + 1) return Result::kTooLong;
    pollfd p{fd_, POLLIN, 0};
    // Each wait restarts the timeout, so it bounds silence between chunks, not the time a whole
    // line takes.
    int ready = ::poll(&p, 1, idle_timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Result::kIdle;
    if (ready < 0) return Result::kClosed;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Result::kClosed;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace provar::testserver
