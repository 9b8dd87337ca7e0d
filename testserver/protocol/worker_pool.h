// A fixed set of threads, all started up front, that run the jobs the event loop posts: the
// requests that wait on the store or on a password check. Starting them all at once means no
// thread is ever created while serving, so a thread limit cannot hit the server mid-run.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace provar::testserver {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts up to `count` threads; returns how many started. When fewer did, *error is the
  // system's code of the first failure (a thread or process limit, no memory).
  size_t Start(size_t count, int* error);
  size_t size() const { return threads_.size(); }

  void Post(std::function<void()> job);

  // Runs what is still queued, then ends and joins every thread.
  void Stop();

 private:
  static void* ThreadMain(void* pool);
  void Work();

  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

}  // namespace provar::testserver
