// The server's log: one line per event, with the time (UTC), the peer, the station and what
// happened: logins accepted and refused, allocations, uploads, refusals, storage errors, and the
// server's own troubles (no file descriptors, no threads). To stderr or to a file.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace provar::testserver {

class ServerLog {
 public:
  ServerLog() = default;  // writes to stderr
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Appends to the file from now on; false with *error when it cannot be opened.
  bool OpenFile(const std::string& path, std::string* error);
  // Opens the file again by its name, after logrotate moved it (SIGHUP). Until the new one is
  // open every line still goes to the old; when it cannot be opened, the old stays in use.
  bool Reopen(std::string* error);

  // "2026-12-12T21:41:12.123Z 10.0.0.7:50312 00001702 login-accepted ProvarK4 0.65".
  // An empty peer or station is written "-". Text from the peer is escaped (control bytes and
  // bytes above 126 as \xHH) and cut to a bounded length, so a peer cannot forge log lines.
  void Event(std::string_view peer, std::string_view station, std::string_view event,
             std::string_view detail = {});

 private:
  std::FILE* file_ = nullptr;  // null: stderr
  std::string path_;
  std::mutex mutex_;
};

// The text as it goes into the log: escaped and at most `limit` characters of the original.
std::string LogText(std::string_view text, size_t limit);

}  // namespace provar::testserver
