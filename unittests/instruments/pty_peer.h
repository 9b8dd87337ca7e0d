// The far end of the station's COM1 in tests: a pseudo-terminal whose slave path PROVAR_COM1 names
// while the peer lives. A thread records every line the station sends and answers it through an
// optional script; the test can also write bytes to the station directly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace provar::testing {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

class PtyPeer {
 public:
  // Answers one received line (without its line feed); an empty answer sends nothing.
  using Script = std::function<std::string(const std::string& line)>;

  explicit PtyPeer(Script script = nullptr);
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& SlavePath() const { return path_; }

  // Bytes straight to the station.
  void Write(std::string_view bytes);
  // Every line received so far.
  std::vector<std::string> Lines() const;
  // Waits (real time, bounded) until at least n lines were received.
  bool WaitForLines(size_t n, int limit_ms = 2000) const;
  // Waits (real time, bounded) until the station's receive queue holds exactly n bytes.
  bool WaitForStationQueue(uint32_t n, int limit_ms = 2000) const;

 private:
  void Run();

  Script script_;
  int master_ = -1;
  int slave_hold_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  ScopedEnv* env_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool started_ = false;
};

}  // namespace provar::testing
