// Closes file descriptors on a helper thread.
//
// Closing the last descriptor of a file that has been renamed over frees the file's blocks. A
// file system mounted with online discard (ext4 `-o discard`, common on cloud disks) then waits
// for the disk to discard them before close returns: about 0.1 ms per file, paid by whoever
// closes. A writer that replaces a file after every step keeps the old version open across the
// rename and hands the descriptor here, so that its own thread never waits for the disk.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace provar::files {

class DeferredCloser {
 public:
  DeferredCloser() = default;
  // Closes whatever is still pending and ends the thread.
  ~DeferredCloser();
  DeferredCloser(const DeferredCloser&) = delete;
  DeferredCloser& operator=(const DeferredCloser&) = delete;

  // Takes fd (ignored when negative) and returns at once. Closes it on the calling thread when
  // the helper cannot be started, or when it is already this far behind.
  void Close(int fd);

  // Returns once every descriptor handed over so far is closed (tests).
  void Drain();

  static constexpr size_t kMaxPending = 64;

 private:
  static void* Run(void* self);
  bool StartLocked();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<int> pending_;
  bool closing_ = false;  // the helper is closing a batch taken from pending_
  bool stopping_ = false;
  bool started_ = false;
  bool failed_ = false;  // the helper could not be started: close inline from now on
  pthread_t thread_{};
};

}  // namespace provar::files
