/*
 * Writes one log line per event, made of a UTC millisecond timestamp, the escaped peer, the
 * station, the event and an optional escaped detail. Lines go to the open file or, when none is
 * open, to stderr. Writing, OpenFile and Reopen all take the same mutex, so a line never goes to a
 * file that is being swapped out.
 */
#include "testserver/server_log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/os/clock.h"

namespace provar::testserver {
namespace {

constexpr size_t kFieldLimit = 64;
constexpr size_t kDetailLimit = 240;

}  // namespace

std::string LogText(std::string_view text, size_t limit) {
  std::string out;
  // The limit counts input bytes. An escaped byte takes four output bytes, so a line can grow to
  // four times the limit plus "...".
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so "\x" in the log always marks an escape. For example, "a\b"
    // is written "a\x5Cb" and a newline is written "\x0A".
    if (c < 0x20 || c > 0x7E || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

ServerLog::~ServerLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ServerLog::OpenFile(const std::string& path, std::string* error) {
  // "a" appends; "e" is the glibc flag that opens with close-on-exec.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The new file is opened before the old one is closed, so a failed open leaves the old file in
  // use.
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  path_ = path;
  return true;
}

bool ServerLog::Reopen(std::string* error) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return true;  // stderr has nothing to reopen
    // The path is copied and the lock released first, because OpenFile takes the same
    // non-recursive mutex.
    path = path_;
  }
  return OpenFile(path, error);
}

void ServerLog::Event(std::string_view peer, std::string_view station, std::string_view event,
                      std::string_view detail) {
  int64_t now_ms = clock::NowMs();
  std::time_t seconds = static_cast<std::time_t>(now_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char time_text[40];
  std::snprintf(time_text, sizeof time_text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(now_ms % 1000));
  std::string line = time_text;
  line += ' ';
  line += peer.empty() ? "-" : LogText(peer, kFieldLimit);
  line += ' ';
  line += station.empty() ? "-" : LogText(station, kFieldLimit);
  line += ' ';
  line += event;
  if (!detail.empty()) {
    line += ' ';
    line += LogText(detail, kDetailLimit);
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  std::FILE* out = file_ != nullptr ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  // Each line is flushed straight away, so it reaches the file even if the process dies.
  std::fflush(out);
}

}  // namespace provar::testserver
