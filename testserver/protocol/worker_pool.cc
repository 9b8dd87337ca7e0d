/*
 * Runs posted jobs on threads created once at start. Start creates threads until `count` or the
 * first failure. Post queues a job under the mutex and wakes one worker, and Work waits for a job
 * or for the stop flag. Stop sets the flag, wakes every worker and joins them all; jobs still
 * queued run first, since a worker returns only when the queue is empty.
 */
#include "testserver/protocol/worker_pool.h"

namespace provar::testserver {

WorkerPool::~WorkerPool() { Stop(); }

size_t WorkerPool::Start(size_t count, int* error) {
  *error = 0;
  for (size_t i = 0; i < count; ++i) {
    pthread_t thread;
    // pthread_create reports failure as a code, where std::thread would throw.
    int result = ::pthread_create(&thread, nullptr, &WorkerPool::ThreadMain, this);
    if (result != 0) {
      *error = result;
      break;
    }
    threads_.push_back(thread);
  }
  return threads_.size();
}

void* WorkerPool::ThreadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->Work();
  return nullptr;
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // A worker returns only when stopping and nothing is queued, so Stop drains the queue before
      // the joins finish.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so other workers keep taking jobs and Post never waits on a
    // running job.
    job();
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // threads_ is cleared after the joins, so the destructor's Stop after an earlier Stop joins
  // nothing.
  for (pthread_t thread : threads_) ::pthread_join(thread, nullptr);
  threads_.clear();
}

}  // namespace provar::testserver
