// A run interrupted by SIGINT, SIGTERM or SIGHUP while the meter measures: the station answers at
// its wait, finishes the record, releases the meter, closes the device handles and exits with
// 128 + the signal. Each case runs in a child process, as the real program would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/stop_request.h"
#include "src/instruments/meter.h"
#include "src/sequencer/run_record.h"
#include "src/sequencer/test_runner.h"
#include "unittests/instruments/pty_peer.h"
#include "unittests/sequencer/plan_rows.h"

namespace provar {
namespace {

// Set in the child so EndRun, called from the stop action, can reach the running runner.
TestRunner* g_runner = nullptr;
int g_signal = 0;
// The handle OpenDevice got, kept so EndRun can check it has been closed.
int32_t g_device = 0;

// Exit code meaning the run left the device handle open.
constexpr int kHandleStillOpen = 3;

// Meter peer answers only the identity query; every other line, including READ?, gets no answer.
std::string Identify(const std::string& line) {
  if (line == "*IDN?") return "HEWLETT-PACKARD,34401A,0,11-5-2\r\n";
  return "";
}

// Attaches a device that answers every request with zero bytes; opening still has to succeed for
// the step to pass.
int32_t OpenDevice(TestContext* ctx) {
  morvanem::AttachInMemoryDevice(
      "usb", [](const uint8_t*, size_t, uint8_t*, size_t) -> size_t { return 0; });
  ctx->EL = BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx->main_handle) == 0 ? kStatusPassed
                                                                                    : kStatusFatal;
  g_device = ctx->main_handle;
  SetMsg(ctx, "opened");
  return 0;
}

// Starts a reading the meter never answers; the signal comes while the station waits for it.
int32_t MeasureUntilInterrupted(TestContext* ctx) {
  static Meter meter;
  if (meter.Connect() != 0) std::_Exit(4);
  meter.ConfigureRange(0);
  meter.SetNumSamples(1);
  // The reading started here is never answered, so the loop below waits until the signal arrives.
  meter.StartRead();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(getpid(), g_signal);
  }).detach();
  double values[1] = {};
  bool done = false;
  while (!done) {
    meter.PollRead(values, &done);
    // The station's wait; the stop request ends it instead of a reply.
    if (!done) meter.AwaitReply();
  }
  ctx->EL = kStatusPassed;
  SetMsg(ctx, "reading ended");
  return 0;
}

int32_t NeverReached(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  SetMsg(ctx, "ran after the interruption");
  return 0;
}

void EndRun(int signal_number) {
  // Abort must finish the record, release the meter and close the device handles before this
  // returns.
  g_runner->Abort(signal_number);
  // The handle the run opened must be closed by now.
  if (BRX_Close(g_device) == 0) std::_Exit(kHandleStillOpen);
  std::_Exit(128 + signal_number);
}

void RunStation(const std::string& folder) {
  // Clock waits run fifty times faster than real time.
  clock::UseScaled(0.02);
  // Console output is dropped so the child writes nothing to the test's terminal.
  console::SetConsoleSink([](std::string_view) {});
  stop::ResetForTest();
  stop::SetAction(EndRun);
  if (!stop::InstallSignalHandlers()) std::_Exit(5);
  RunRecordWriter record(kCalStationMode, folder);
  TestRunner runner(0, &record);
  g_runner = &runner;
  const char* names[] = {"Open Morvane", "Calibrate", "Report Test Results"};
  TestFunction functions[] = {OpenDevice, MeasureUntilInterrupted, NeverReached};
  // The third step never runs; the record must show it as not run.
  testing::SetPlanRows(runner, names, functions, 3);
  runner.Run();
  std::_Exit(0);
}

// Concatenates every file in the folder; the record writer is expected to leave one.
std::string ReadOnlyFile(const std::string& folder) {
  std::string json;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    json += s.str();
  }
  return json;
}

TEST(InterruptedRun, RecordFinishedMeterReleasedHandlesClosedExitNonZero) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    testing::PtyPeer meter_peer(Identify);
    ASSERT_TRUE(meter_peer.ok());
    // mkdtemp replaces the trailing X characters and creates the folder.
    char folder_template[] = "/tmp/provar-interrupted-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    g_signal = signal_number;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // RunStation always ends the child with _Exit, so the child never runs the rest of this test.
    if (child == 0) RunStation(folder);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A death by signal would mean the handler did not catch it and EndRun never ran.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);

    const std::string json = ReadOnlyFile(folder);
    const std::string name = signal_number == SIGINT    ? "SIGINT"
                             : signal_number == SIGTERM ? "SIGTERM"
                                                        : "SIGHUP";
    EXPECT_NE(json.find("\"overall\": \"** Aborted **\""), std::string::npos) << json;
    // No null end time: the record was finished, not left open.
    EXPECT_EQ(json.find("\"end\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"name\": \"Open Morvane\", \"status\": \"Passed\""), std::string::npos);
    EXPECT_NE(json.find("{\"name\": \"Calibrate\", \"status\": \"Aborted\", \"details\": "
                        "\"Aborted (" +
                        name + ")\""),
              std::string::npos)
        << json;
    // The step after the interrupted one keeps the "-" status of a step that never ran.
    EXPECT_NE(json.find("{\"name\": \"Report Test Results\", \"status\": \"-\""),
              std::string::npos);
    EXPECT_NE(json.find("\"run interrupted by " + name + "\""), std::string::npos) << json;
    // The meter was put back to local control after the reading it was left with.
    ASSERT_TRUE(meter_peer.WaitForLines(10));
    const auto lines = meter_peer.Lines();
    // The last two lines show READ? for the reading that was left, then SYST:LOC putting the meter
    // back to local control.
    EXPECT_EQ(lines.back(), "SYST:LOC");
    EXPECT_EQ(lines[lines.size() - 2], "READ?");
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace provar
