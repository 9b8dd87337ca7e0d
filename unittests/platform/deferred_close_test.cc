#include "platform/os/deferred_close.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace provar::files {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Both ends of count / 2 pipes: each stays open until someone closes it.
std::vector<int> OpenDescriptors(size_t count) {
  std::vector<int> fds;
  for (size_t i = 0; i < count / 2; ++i) {
    int ends[2];
    if (pipe(ends) != 0) break;
    fds.push_back(ends[0]);
    fds.push_back(ends[1]);
  }
  return fds;
}

TEST(DeferredCloser, EverythingHandedOverIsClosedWhetherDrainedOrDestroyed) {
  struct Case {
    const char* what;
    size_t count;
    bool drain;  // else: the closer is destroyed with work pending
  };
  const Case cases[] = {
      {"a few, drained", 6, true},
      {"more than it holds at once, drained", DeferredCloser::kMaxPending * 3, true},
      {"a few, destroyed at once", 6, false},
      {"more than it holds at once, destroyed at once", DeferredCloser::kMaxPending * 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> fds = OpenDescriptors(c.count);
    ASSERT_EQ(fds.size(), c.count);
    {
      DeferredCloser closer;
      closer.Close(-1);  // ignored
      for (int fd : fds) closer.Close(fd);
      if (c.drain) {
        closer.Drain();
        for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
      }
    }
    for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
  }
}

TEST(DeferredCloser, ANewDescriptorIsNeverClosedByMistake) {
  DeferredCloser closer;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  closer.Close(ends[0]);
  closer.Drain();
  // The number is free again; what takes it now belongs to someone else.
  int again[2];
  ASSERT_EQ(pipe(again), 0);
  closer.Drain();
  EXPECT_TRUE(IsOpen(again[0]));
  EXPECT_TRUE(IsOpen(again[1]));
  EXPECT_TRUE(IsOpen(ends[1]));
  close(again[0]);
  close(again[1]);
  close(ends[1]);
}

}  // namespace
}  // namespace provar::files
