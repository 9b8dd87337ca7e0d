// The clock, stop requests and texts on Windows: waits end at a stop request, the C99 printf,
// calendar time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/serial_port.h"
#include "platform/os/stop_request.h"
#include "platform/os/text.h"

namespace provar {
namespace {

// Plain globals, because SetAction takes a function pointer and a lambda converts to one only when
// it captures nothing.
int g_answered = 0;
std::thread::id g_action_thread;

TEST(StopWin32, WaitsEndAtARequestAndTheActionRunsOnTheWaitingThread) {
  ASSERT_TRUE(stop::InstallSignalHandlers());
  struct Case {
    const char* name;
    void (*wait)();
  };
  // Each wait asks for 600 s, so ending within the 10 s limit below shows that the stop request
  // cut it short.
  const Case waits[] = {
      {"sleep", [] { clock::SleepMs(600'000); }},
      {"port wait",
       [] { serial::WaitReadable(serial::kNullPortHandle, clock::MonotonicMs() + 600'000); }},
      {"scaled sleep",
       [] {
         clock::UseScaled(0.001);
         clock::SleepMs(600'000'000);  // 600 s real
       }},
  };
  for (const Case& w : waits) {
    // Undoes the scale that the scaled-sleep case sets, and ResetForTest clears the previous
    // case's request.
    clock::UseScaled(1.0);
    stop::ResetForTest();
    g_answered = 0;
    const std::thread::id self = std::this_thread::get_id();
    g_action_thread = {};
    stop::SetAction([](int n) {
      g_answered = n;
      g_action_thread = std::this_thread::get_id();
    });
    // Ctrl-C arrives on a thread of the system's, as the console handler does.
    std::thread console([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop::Request(SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    w.wait();
    const auto waited = std::chrono::steady_clock::now() - start;
    console.join();
    EXPECT_EQ(g_answered, SIGINT) << w.name;
    // The request is made on another thread, yet the action must run on the thread that was
    // waiting.
    EXPECT_EQ(g_action_thread, self) << w.name;
    EXPECT_LT(waited, std::chrono::seconds(10)) << w.name;
  }
  stop::ResetForTest();
  clock::UseScaled(1.0);
}

TEST(StopWin32, RequestsAreNamedAsTheConsoleGivesThem) {
  EXPECT_STREQ(stop::RequestName(SIGINT), "Ctrl-C");
  EXPECT_STREQ(stop::RequestName(SIGBREAK), "Ctrl-Break");
  // SIGTERM is the name given to the console window being closed.
  EXPECT_STREQ(stop::RequestName(SIGTERM), "console closed");
}

TEST(TextWin32, FormattingIsTheC99PrintfOfTheLinuxBuild) {
  char buf[64];
  // %.03f of 2.0625, exactly halfway, rounds to even and gives 2.062; %e prints a two-digit
  // exponent, e+01.
  text::Format(buf, sizeof buf, "%e|%.03f|%zu|%lld|%08X", 12.5, 2.0625, size_t{7}, 1LL << 40,
               0x5E71C3A9u);
  EXPECT_STREQ(buf, "1.250000e+01|2.062|7|1099511627776|5E71C3A9");
  console::ConsoleCapture capture;
  ConsolePrintf("BRX Version = %f\r\n%e", 2.01, 1e-5);
  EXPECT_EQ(capture.Text(), "BRX Version = 2.010000\r\n1.000000e-05");
}

TEST(ClockWin32, CalendarTimeInUtcAndProcessTime) {
  std::tm utc{};
  ASSERT_TRUE(clock::UtcTime(1'780'000'000, &utc));  // 2026-05-28 20:26:40 UTC
  EXPECT_EQ(utc.tm_year + 1900, 2026);
  EXPECT_EQ(utc.tm_mon + 1, 5);
  EXPECT_EQ(utc.tm_mday, 28);
  EXPECT_EQ(utc.tm_hour, 20);
  EXPECT_EQ(utc.tm_min, 26);
  EXPECT_EQ(utc.tm_sec, 40);
  EXPECT_EQ(utc.tm_wday, 4);
  EXPECT_GE(clock::ProcessCpuUs(), 0);
  // Real time moves, virtual time only when told.
  clock::UseScaled(1.0);
  const int64_t before = clock::MonotonicMs();
  clock::SleepMs(30);
  EXPECT_GE(clock::MonotonicMs() - before, 30);
  // In virtual time a sleep moves the clock by exactly the amount asked, with no real waiting.
  clock::UseVirtual();
  const int64_t virtual_before = clock::MonotonicMs();
  clock::SleepMs(60'000);
  EXPECT_EQ(clock::MonotonicMs() - virtual_before, 60'000);
  // Back to real scale for the tests that follow.
  clock::UseScaled(1.0);
}

}  // namespace
}  // namespace provar
