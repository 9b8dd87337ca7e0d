/*
 * Hands descriptors to one helper thread, started on the first Close, which closes them in
 * batches. Close queues under the mutex and signals wake_; Run swaps out the whole queue and
 * closes it with the mutex released; idle_ tells Drain when both the queue and the batch in flight
 * are done.
 */
#include "platform/os/deferred_close.h"

#include <signal.h>
#include <unistd.h>

namespace provar::files {

DeferredCloser::~DeferredCloser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (started_) pthread_join(thread_, nullptr);
  // Left when the helper never ran.
  for (int fd : pending_) ::close(fd);
}

bool DeferredCloser::StartLocked() {
  if (started_) return true;
  if (failed_) return false;
  // Signals stay with the program's own thread: its waits are the ones a stop request ends.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Blocking every signal here makes the new thread inherit a full mask, and the caller's own mask
  // is restored right after.
  started_ = pthread_create(&thread_, nullptr, &DeferredCloser::Run, this) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  failed_ = !started_;
  return started_;
}

void DeferredCloser::Close(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && pending_.size() < kMaxPending && StartLocked()) {
      pending_.push_back(fd);
      wake_.notify_one();
      return;
    }
  }
  ::close(fd);
}

void DeferredCloser::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return;
  idle_.wait(lock, [this] { return pending_.empty() && !closing_; });
}

void* DeferredCloser::Run(void* self) {
  auto* closer = static_cast<DeferredCloser*>(self);
  std::vector<int> batch;
  std::unique_lock<std::mutex> lock(closer->mutex_);
  for (;;) {
    closer->wake_.wait(lock, [closer] { return closer->stopping_ || !closer->pending_.empty(); });
    // Run leaves only once the queue is empty, so the destructor's join returns after every queued
    // descriptor is closed.
    if (closer->pending_.empty()) break;  // stopping, nothing left
    batch.swap(closer->pending_);
    closer->closing_ = true;
    lock.unlock();
    for (int fd : batch) ::close(fd);
    batch.clear();
    lock.lock();
    closer->closing_ = false;
    if (closer->pending_.empty()) closer->idle_.notify_all();
  }
  return nullptr;
}

}  // namespace provar::files
