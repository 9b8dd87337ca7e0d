// Named pipes where a file is expected: opening one for reading blocks until a writer comes. A
// test that puts one in the working folder runs the code under test through FinishesWithin, so
// that code which does open the pipe fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace provar::testing {

// Makes a named pipe at `path` (relative to the working folder); false when it cannot.
inline bool MakePipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `call` on a thread of its own and waits up to `limit` for it. When it has not ended by
// then it is blocked on `pipe_path`: a writer opens and closes the pipe so that the reader sees
// its end and the thread can be joined; the result is false.
inline bool FinishesWithin(const std::function<void()>& call, const std::string& pipe_path,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool finished = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int writer = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  runner.join();
  return finished;
}

}  // namespace provar::testing
