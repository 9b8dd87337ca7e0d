// Reads CR LF (or LF) terminated lines from a socket, each bounded in length and in waiting time.
#pragma once

#include <cstddef>
#include <string>

namespace provar::testserver {

class LineReader {
 public:
  enum class Result { kLine, kClosed, kTooLong, kIdle };

  LineReader(int fd, size_t line_limit) : fd_(fd), limit_(line_limit) {}

  // The next line without its line end. kTooLong: the line passed the limit before its end.
  Result Next(std::string* line, int idle_timeout_ms);

 private:
  int fd_;
  size_t limit_;
  std::string pending_;
};

}  // namespace provar::testserver
