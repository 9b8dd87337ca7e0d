/*
 * Checks that SIGINT, SIGTERM and SIGHUP only record a stop request in the handler, and that the
 * registered action runs once at Honour. A death test then shows that a ten-minute clock sleep and
 * a descriptor wait both end early when such a signal arrives.
 */
#include "platform/os/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/serial_port.h"

namespace provar::stop {
namespace {

TEST(StopRequest, HandlersOnlyRecordTheRequestUntilASafePointHonoursIt) {
  ResetForTest();
  ASSERT_TRUE(InstallSignalHandlers());
  static int g_answered = 0;
  g_answered = 0;
  // Each signal is raised with the handlers installed, so the process survives and only the
  // request is recorded.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ResetForTest();
    ASSERT_EQ(raise(signal_number), 0);  // the process is still here
    EXPECT_TRUE(Requested());
    EXPECT_EQ(SignalNumber(), signal_number);
    // The action is set after the signal, showing that the handler does not call it.
    SetAction([](int n) { g_answered = n; });
    EXPECT_EQ(g_answered, 0) << "nothing runs before a safe point";
    Honour();
    EXPECT_EQ(g_answered, signal_number);
    g_answered = 0;
    // Honour clears the request it acted on, so a second call finds nothing to do.
    Honour();
    EXPECT_EQ(g_answered, 0) << "the action runs once";
  }
  // A second signal does not replace the first one's number.
  ResetForTest();
  raise(SIGTERM);
  raise(SIGHUP);
  // The number kept is the first signal's, SIGTERM, not the later SIGHUP.
  EXPECT_EQ(SignalNumber(), SIGTERM);
  ResetForTest();
  // Default handling is restored so later tests in the process are not caught by these handlers.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
}

// The program's waits end at a stop request: each wait below would last ten minutes; the action
// ends the process with 100 + the signal's number.
void WaitInterrupted(int signal_number, void (*wait)()) {
  // A scale of 1.0 is real time, so only the signal, 50 ms later, can end a ten-minute wait in a
  // test.
  clock::UseScaled(1.0);
  InstallSignalHandlers();
  // The exit code 100 + n proves the action ran with the signal's number; _Exit skips destructors
  // and atexit handlers in the death-test child.
  SetAction([](int n) { std::_Exit(100 + n); });
  std::thread([signal_number] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(getpid(), signal_number);
  }).detach();
  wait();
  // Reached only if the wait returned without the action ending the process, which gives the wrong
  // exit code.
  std::_Exit(1);
}

TEST(StopRequestDeathTest, ClockSleepsAndDescriptorWaitsEndAtARequest) {
  // The threadsafe style starts a fresh process for each case, which the helper thread and signals
  // need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*wait)();
  };
  const Case waits[] = {
      {"sleep", [] { clock::SleepMs(600'000); }},
      {"descriptor wait",
       [] {
         int fds[2];
         if (pipe(fds) != 0) std::_Exit(2);
         // Nothing ever writes to the pipe, so only the stop request can end this wait.
         serial::WaitReadable(fds[0], clock::MonotonicMs() + 600'000);
       }},
  };
  for (const Case& w : waits) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_EXIT(WaitInterrupted(signal_number, w.wait),
                  ::testing::ExitedWithCode(100 + signal_number), "")
          << w.name << " " << signal_number;
    }
  }
}

}  // namespace
}  // namespace provar::stop
