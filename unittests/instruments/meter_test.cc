/*
 * Tests Meter against PtyPeer, a pseudo-terminal partner that records each line the station sends
 * and answers through a callback. Connect sends a fixed round of six commands with fixed pauses
 * and repeats the round up to three times until identification arrives. It runs under scaled time
 * so the pauses pass quickly but still leave the peer time to answer. Everything after runs in
 * virtual time, so time-outs can be reached by advancing the clock. A reading is ConfigureRange,
 * SetNumSamples and StartRead, then PollRead is called (with AwaitReply between calls) until done.
 */
#include "src/instruments/meter.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/operator_notes.h"
#include "unittests/instruments/pty_peer.h"

namespace provar {
namespace {

using testing::PtyPeer;
using testing::ScopedEnv;

constexpr char kIdn[] = "HEWLETT-PACKARD,34401A,0,11-5-2\r\n";
constexpr char kCalString[] = "US36012345\r\n";
// The six lines of one connect round, in the order they must arrive.
const std::vector<std::string> kConnectRound = {"SYST:LOC", "SYST:REM", "*RST",
                                                "*CLS",     "*IDN?",    "CAL:STR?"};

// Answers identification like the meter; other commands get no answer.
std::string Identify(const std::string& line) {
  if (line == "*IDN?") return kIdn;
  if (line == "CAL:STR?") return kCalString;
  return "";
}

// Connect needs an answer within its fixed pauses, so it runs in scaled time; everything after
// runs in virtual time.
void ConnectThenVirtual(Meter* meter) {
  // Scale 0.02 turns Connect's 2600 ms of pauses per round into about 52 ms of real time.
  clock::UseScaled(0.02);
  ASSERT_EQ(meter->Connect(), 0);
  clock::UseVirtual();
}

// Polls until done, bounded in real time (the peer's bytes take a moment to cross the terminal).
int PollUntilDone(Meter* meter, double* values, bool* done) {
  int rc = 0;
  // The peer's bytes cross the terminal in real time, so the loop is bounded by 3 s of real time
  // rather than by the virtual clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!*done && std::chrono::steady_clock::now() < deadline) rc = meter->PollRead(values, done);
  return rc;
}

void ConsoleToStderr() {
  // Death tests match the child's stderr, so console output is redirected there before the call
  // that ends the program.
  console::SetConsoleSink([](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); });
}

TEST(MeterConnect, OneRoundOfFixedCommandsAndWaitsIdentifiesTheMeter) {
  PtyPeer peer(Identify);
  ASSERT_TRUE(peer.ok());
  clock::UseScaled(0.02);
  Meter meter;
  ASSERT_EQ(meter.Connect(), 0);
  // 2600 ms of pauses per round; one round was enough here.
  EXPECT_EQ(clock::TotalSleptMs(), 2600);
  ASSERT_TRUE(peer.WaitForLines(6));
  EXPECT_EQ(peer.Lines(), kConnectRound);
  EXPECT_STREQ(meter.IdentificationText(), kIdn);
  EXPECT_STREQ(meter.CalibrationText(), kCalString);
  EXPECT_TRUE(meter.Connected());
  EXPECT_FALSE(meter.Configured());
  // A fresh connection counts one sample until SetNumSamples changes it.
  EXPECT_EQ(meter.SampleCount(), 1);

  // Already connected: nothing is sent and nothing waited.
  EXPECT_EQ(meter.Connect(), 0);
  EXPECT_EQ(clock::TotalSleptMs(), 2600);
  // Gives any stray command 20 ms of real time to reach the peer before the line count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.Lines().size(), 6u);
}

TEST(MeterConnect, IdentificationIsRetriedUpToThreeRounds) {
  struct Case {
    const char* name;
    int answer_from_round;  // 0: never
    const char* reply;
    int expected;
    int rounds;
  };
  // Identification is accepted at ten characters, line ending included: "34401A,0\r\n" is 10 and
  // passes, "34401A,\r\n" is 9 and fails all three rounds.
  const Case cases[] = {
      {"first round", 1, kIdn, 0, 1},
      {"third round", 3, kIdn, 0, 3},
      {"silent", 0, kIdn, kMeterNotFound, 3},
      {"ten characters are enough", 1, "34401A,0\r\n", 0, 1},
      {"nine characters are not", 1, "34401A,\r\n", kMeterNotFound, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int round = 0;
    PtyPeer peer([&](const std::string& line) -> std::string {
      if (line != "*IDN?") return "";
      ++round;
      return c.answer_from_round && round >= c.answer_from_round ? c.reply : "";
    });
    ASSERT_TRUE(peer.ok());
    clock::UseScaled(0.02);
    Meter meter;
    EXPECT_EQ(meter.Connect(), c.expected);
    // Each round costs its 2600 ms of pauses, so three silent rounds slept 7800 ms.
    EXPECT_EQ(clock::TotalSleptMs(), 2600 * c.rounds);
    ASSERT_TRUE(peer.WaitForLines(6u * c.rounds));
    std::vector<std::string> expected;
    for (int r = 0; r < c.rounds; ++r) {
      expected.insert(expected.end(), kConnectRound.begin(), kConnectRound.end());
    }
    EXPECT_EQ(peer.Lines(), expected);
    EXPECT_EQ(meter.Connected(), c.expected == 0);
  }
}

// Writes the bytes from a detached thread after a real-time delay; the peer must outlive that
// thread.
void WriteLater(PtyPeer* peer, int real_ms, std::string bytes) {
  std::thread([peer, real_ms, bytes] {
    std::this_thread::sleep_for(std::chrono::milliseconds(real_ms));
    peer->Write(bytes);
  }).detach();
}

TEST(MeterConnect, LateIdentificationIsWaitedForAndNeverTakenForAReading) {
  // At scale 0.02 the meter's 500 ms answer time is 10 ms of real time; these answers come
  // later, whole or in two pieces, but well within the guard's real-time floor.
  struct Case {
    const char* name;
    size_t first_piece;  // bytes sent at once, the rest after the delay
  };
  const Case cases[] = {{"whole line late", 0}, {"line split in two", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback needs the peer to schedule the delayed rest, so it captures self by reference
    // and self is set once the peer exists.
    PtyPeer* self = nullptr;
    PtyPeer peer([&](const std::string& line) -> std::string {
      std::string reply = Identify(line);
      if (line == "READ?") return "+3.30000000E+00\r\n";
      if (reply.empty()) return "";
      // The rest arrives 60 ms later in real time, well after the meter's 500 ms answer time at
      // scale 0.02 (10 ms).
      WriteLater(self, 60, reply.substr(c.first_piece));
      return reply.substr(0, c.first_piece);
    });
    self = &peer;
    ASSERT_TRUE(peer.ok());
    Meter meter;
    ConnectThenVirtual(&meter);
    EXPECT_EQ(peer.Lines(), kConnectRound) << "identified in the first round";
    EXPECT_STREQ(meter.IdentificationText(), kIdn);
    EXPECT_STREQ(meter.CalibrationText(), kCalString);

    // The reading afterwards must be 3.3, so no late identification bytes were left to be taken
    // for it.
    meter.ConfigureRange(0);
    meter.SetNumSamples(1);
    meter.StartRead();
    double values[1] = {0};
    bool done = false;
    EXPECT_EQ(PollUntilDone(&meter, values, &done), 0);
    EXPECT_TRUE(done);
    EXPECT_DOUBLE_EQ(values[0], 3.3);
  }
}

TEST(MeterConnect, MissingPortIsReportedAndEveryOtherCallIsHarmless) {
  // PROVAR_COM1 names the meter's port; ScopedEnv restores it when the test ends.
  ScopedEnv env("PROVAR_COM1", "/nonexistent/ttyMeter");
  clock::UseVirtual();
  console::ConsoleCapture capture;
  Meter meter;
  EXPECT_EQ(meter.Connect(), kMeterPortNotOpened);
  // Not left half-connected: a second Connect tries the port again instead of passing.
  EXPECT_EQ(meter.Connect(), kMeterPortNotOpened);
  EXPECT_FALSE(meter.Connected());
  EXPECT_EQ(capture.Text(),
            "ERROR: Could not open COM1 (char *), 2\r\n"
            "ERROR: Could not open COM1 (char *), 2\r\n");
  capture.Clear();
  // With no port open, these calls must neither write to the console nor end the program.
  meter.SetNumSamples(4);  // no port: neither sent nor a programming error
  meter.ConfigureRange(0);
  meter.StartRead();
  double values[4] = {-1, -1, -1, -1};
  bool done = false;
  EXPECT_EQ(meter.PollRead(values, &done), 0);
  EXPECT_FALSE(done);
  meter.Release();
  EXPECT_EQ(capture.Text(), "");
  // A failed open costs no pauses.
  EXPECT_EQ(clock::TotalSleptMs(), 0);
}

TEST(MeterConnect, PortRefusingItsSettingsIsAMeterNotFound) {
  // /dev/null opens but refuses the terminal settings, yet all three rounds are still tried and
  // slept: 3 * 2600 ms.
  ScopedEnv env("PROVAR_COM1", "/dev/null");
  clock::UseVirtual();
  console::ConsoleCapture capture;
  Meter meter;
  EXPECT_EQ(meter.Connect(), kMeterNotFound);
  EXPECT_EQ(clock::TotalSleptMs(), 3 * 2600);
  EXPECT_EQ(capture.Text(),
            "ERROR: Could not set com port time-outs"
            "ERROR: Could not set com port parameters");
  EXPECT_STREQ(meter.IdentificationText(), "");
  EXPECT_FALSE(meter.Connected());
}

TEST(MeterConnect, FailureNotesNameThePortPathAndWhatWentWrong) {
  PtyPeer silent;  // answers nothing
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* com1;  // null: the silent peer's terminal
    std::string note;
  };
  const Case cases[] = {
      {"/nonexistent/ttyMeter",
       "HP34401A: serial port COM1 is /nonexistent/ttyMeter: cannot open it: No such file or "
       "directory"},
      {"/dev/null",
       "HP34401A: serial port COM1 is /dev/null: it refused the line settings (not a terminal?)"},
      {nullptr, "HP34401A: serial port COM1 is " + silent.SlavePath() +
                    ": no identification after 3 rounds"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PROVAR_COM1", c.com1 ? c.com1 : silent.SlavePath().c_str());
    // Scale 0.001 keeps the three silent rounds of the third case short.
    clock::UseScaled(0.001);
    console::ConsoleCapture capture;
    notes::Clear();
    Meter meter;
    EXPECT_NE(meter.Connect(), 0);
    // Each failed Connect leaves exactly one note, naming the path and the cause.
    EXPECT_EQ(notes::All(), std::vector<std::string>{c.note});
  }
  notes::Clear();
}

// SetUp connects and waits for the six connect lines, so Sent() can always skip the first six.
class ConnectedMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    ConnectThenVirtual(&meter_);
    ASSERT_TRUE(peer_.WaitForLines(6));
  }

  // Lines received after the connect round.
  std::vector<std::string> Sent() const {
    std::vector<std::string> lines = peer_.Lines();
    return std::vector<std::string>(lines.begin() + 6, lines.end());
  }

  void Configure(int samples) {
    meter_.ConfigureRange(0);
    meter_.SetNumSamples(samples);
  }

  PtyPeer peer_{Identify};
  Meter meter_;
};

TEST_F(ConnectedMeter, RangeConfigurationsAreSentVerbatim) {
  // Each range's configuration goes out as one line, exactly as written here.
  const char* const expected[kMeterRangeCount] = {
      ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
      ":INP:IMP:AUTO OFF;",
      ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
      ":INP:IMP:AUTO OFF;",
      ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
      ":INP:IMP:AUTO OFF;",
      // Ranges 2 and 3 both use the 0.1 V range.
      ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;"
      ":INP:IMP:AUTO OFF;",
  };
  for (int i = 0; i < kMeterRangeCount; ++i) meter_.ConfigureRange(i);
  EXPECT_TRUE(meter_.Configured());
  ASSERT_TRUE(peer_.WaitForLines(6 + kMeterRangeCount));
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kMeterRangeCount));
  for (int i = 0; i < kMeterRangeCount; ++i) EXPECT_EQ(sent[i], expected[i]) << i;
}

TEST_F(ConnectedMeter, SampleCountIsSentAndLimitedTo64) {
  struct Case {
    int count;
    int used;
    const char* console;
  };
  const Case cases[] = {
      {4, 4, ""},
      {64, 64, ""},
      {65, 64, "From SetNumSamples: Meter class only built to handle 64 samples at a time.\r\n"},
      {0, 1, ""},
  };
  meter_.ConfigureRange(1);
  // Seven lines so far: the connect round and the ConfigureRange(1) line; each SetNumSamples adds
  // one "Trig:Count" line.
  size_t lines = 7;
  for (const Case& c : cases) {
    console::ConsoleCapture capture;
    meter_.SetNumSamples(c.count);
    EXPECT_EQ(capture.Text(), c.console) << c.count;
    EXPECT_EQ(meter_.SampleCount(), c.used);
    ASSERT_TRUE(peer_.WaitForLines(++lines));
    EXPECT_EQ(peer_.Lines().back(), "Trig:Count " + std::to_string(c.used));
  }
}

TEST_F(ConnectedMeter, OneReadingOfSeventeenBytesIsTaken) {
  Configure(1);
  meter_.StartRead();
  ASSERT_TRUE(peer_.WaitForLines(9));
  EXPECT_EQ(peer_.Lines().back(), "READ?");
  // One field of 15 characters plus "\r\n": 17 bytes.
  peer_.Write("+7.51000000E+00\r\n");
  double values[1] = {0.0};
  bool done = false;
  EXPECT_EQ(PollUntilDone(&meter_, values, &done), 0);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(values[0], 7.51);
  EXPECT_FALSE(meter_.ReadTimedOut());
}

TEST_F(ConnectedMeter, ShortReplyIsLeftWaitingUntilComplete) {
  Configure(4);
  meter_.StartRead();
  const std::string reply = "+7.51000000E+00,-7.49000000E+00,+1.23456789E-03,-2.06000000E-02\r\n";
  // Four 15-character fields, each followed by a separator, with the last separator "\r" and then
  // "\n": 16 * 4 + 1 = 65 bytes.
  ASSERT_EQ(reply.size(), 16u * 4 + 1);
  peer_.Write(reply.substr(0, 63));
  ASSERT_TRUE(peer_.WaitForStationQueue(63));
  double values[4] = {-1, -1, -1, -1};
  bool done = false;
  EXPECT_EQ(meter_.PollRead(values, &done), 0);
  EXPECT_FALSE(done);
  // After the poll the 63 bytes must still be queued at the station's end; a short reply is not
  // read.
  EXPECT_TRUE(peer_.WaitForStationQueue(63, 0)) << "a short reply must not be read";
  EXPECT_EQ(values[0], -1);

  peer_.Write(reply.substr(63));
  EXPECT_EQ(PollUntilDone(&meter_, values, &done), 0);
  ASSERT_TRUE(done);
  EXPECT_DOUBLE_EQ(values[0], 7.51);
  EXPECT_DOUBLE_EQ(values[1], -7.49);
  EXPECT_DOUBLE_EQ(values[2], 1.23456789e-3);
  EXPECT_DOUBLE_EQ(values[3], -0.0206);
}

TEST_F(ConnectedMeter, ReadingTimesOutAfterMoreThanTwentySeconds) {
  struct Case {
    int64_t elapsed_ms;
    bool timed_out;
  };
  // The read times out at 21,000 ms but not at 20,999 ms; on time-out done is set, the code is
  // kMeterReadTimedOut and the values stay as they were.
  const Case cases[] = {{20'999, false}, {21'000, true}, {60'000, true}};
  Configure(4);
  for (const Case& c : cases) {
    // Restarts the virtual clock for each case so every reading begins on a whole second.
    clock::UseVirtual();  // starts on a whole second
    meter_.StartRead();
    clock::AdvanceVirtualMs(c.elapsed_ms);
    double values[4] = {-1, -1, -1, -1};
    bool done = false;
    int rc = meter_.PollRead(values, &done);
    EXPECT_EQ(done, c.timed_out) << c.elapsed_ms;
    EXPECT_EQ(rc, c.timed_out ? kMeterReadTimedOut : 0) << c.elapsed_ms;
    EXPECT_EQ(meter_.ReadTimedOut(), c.timed_out) << c.elapsed_ms;
    for (double v : values) EXPECT_EQ(v, -1) << "values must stay as they were";
  }
  // A new StartRead clears the time-out flag.
  meter_.StartRead();
  EXPECT_FALSE(meter_.ReadTimedOut());
}

// Reads as the station does: PollRead, and between two looks AwaitReply.
int ReadToTheEnd(Meter* meter, double* values, int* looks) {
  bool done = false;
  int rc = 0;
  *looks = 0;
  // 100,000 looks bound the loop should PollRead never report done.
  while (!done && *looks < 100'000) {
    ++*looks;
    rc = meter->PollRead(values, &done);
    if (!done) meter->AwaitReply();
  }
  return rc;
}

TEST_F(ConnectedMeter, ReadingWaitsOnThePortInsteadOfPausing) {
  Configure(1);
  meter_.StartRead();
  const int64_t slept = clock::TotalSleptMs();
  WriteLater(&peer_, 30, "+2.06000000E+00\r\n");
  double values[1] = {0};
  int looks = 0;
  EXPECT_EQ(ReadToTheEnd(&meter_, values, &looks), 0);
  EXPECT_DOUBLE_EQ(values[0], 2.06);
  // AwaitReply waits on the port for the reply instead of pausing, so the slept total is unchanged
  // and three looks at most are needed.
  EXPECT_EQ(clock::TotalSleptMs(), slept) << "no pauses while the reply was on its way";
  EXPECT_LE(looks, 3);
}

TEST_F(ConnectedMeter, SilentMeterTimesOutWithoutPausing) {
  Configure(1);
  meter_.StartRead();
  const int64_t start = clock::MonotonicMs();
  double values[1] = {-1};
  int looks = 0;
  EXPECT_EQ(ReadToTheEnd(&meter_, values, &looks), kMeterReadTimedOut);
  // Time moves on while the reading waits for the port, without pausing, and ends between 20 and
  // 21 s later.
  EXPECT_GT(clock::MonotonicMs() - start, 20'000);
  EXPECT_LE(clock::MonotonicMs() - start, 21'000);
  EXPECT_EQ(values[0], -1);
  EXPECT_EQ(clock::TotalSleptMs(), 0);
}

TEST_F(ConnectedMeter, BusyMachineDoesNotMakeAHealthyMeterLookDead) {
  // At scale 0.001 the meter's 20 s are 20 ms of real time, less than a busy machine may take
  // to run the station at all. As a guard against a dead meter it keeps a real-time floor.
  ScopedEnv scale("PROVAR_TIME_SCALE", "0.001");
  ScopedEnv floor("PROVAR_GUARD_FLOOR_MS", "1000");
  clock::ConfigureFromEnvironment();
  Configure(1);
  meter_.StartRead();
  WriteLater(&peer_, 60, "-7.49000000E+00\r\n");  // 60 s of scaled time
  double values[1] = {0};
  int looks = 0;
  EXPECT_EQ(ReadToTheEnd(&meter_, values, &looks), 0);
  EXPECT_DOUBLE_EQ(values[0], -7.49);

  // A meter that stays silent still ends the reading: after the floor, not before.
  meter_.StartRead();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToTheEnd(&meter_, values, &looks), kMeterReadTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Puts the clock back in virtual time for what follows.
  clock::UseVirtual();
}

TEST_F(ConnectedMeter, ReplyCompleteAtTheTimeOutIsStillTaken) {
  Configure(1);
  meter_.StartRead();
  peer_.Write("-1.65000000E+00\r\n");
  ASSERT_TRUE(peer_.WaitForStationQueue(17));
  // The reply was complete before 25 s passed, so it is taken rather than reported as a time-out.
  clock::AdvanceVirtualMs(25'000);
  double values[1] = {0};
  bool done = false;
  EXPECT_EQ(meter_.PollRead(values, &done), 0);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(values[0], -1.65);
  EXPECT_FALSE(meter_.ReadTimedOut());
}

TEST_F(ConnectedMeter, LeftoversAreDroppedWhenAReadingStarts) {
  Configure(2);
  // A late reply of an earlier reading, longer than one buffer.
  std::string stale;
  // 200 fields of 16 bytes: 3200 stale bytes that StartRead must drain completely.
  for (int i = 0; i < 200; ++i) stale += "+9.99999999E+00,";
  peer_.Write(stale);
  ASSERT_TRUE(peer_.WaitForStationQueue(static_cast<uint32_t>(stale.size())));
  meter_.StartRead();
  EXPECT_TRUE(peer_.WaitForStationQueue(0, 0));
  peer_.Write("+1.00000000E+00,+2.00000000E+00\r\n");
  double values[2] = {};
  bool done = false;
  EXPECT_EQ(PollUntilDone(&meter_, values, &done), 0);
  EXPECT_DOUBLE_EQ(values[0], 1.0);
  EXPECT_DOUBLE_EQ(values[1], 2.0);
}

TEST(MeterRead, ReplyThatFollowsTheRequestAtOnceIsTaken) {
  // The meter may answer before the station looks again; with leftovers queued each time, every
  // reading must still be its own reply. On one CPU the answer competes with the station for
  // the processor, as on a busy machine, and often lands at once.
  cpu_set_t all;
  // Pins the process to the first CPU it may run on; RestoreCpus gives back the full set when the
  // test ends.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct RestoreCpus {
    cpu_set_t* all;
    ~RestoreCpus() { sched_setaffinity(0, sizeof *all, all); }
  } restore{&all};
  int answered = 0;
  PtyPeer peer([&](const std::string& line) -> std::string {
    if (line != "READ?") return Identify(line);
    char reply[32];
    // The n-th reply carries n % 10, so reading 10 expects 0 and each reading can be told from the
    // one before it.
    std::snprintf(reply, sizeof reply, "+%d.00000000E+00\r\n", ++answered % 10);
    return reply;
  });
  ASSERT_TRUE(peer.ok());
  Meter meter;
  ConnectThenVirtual(&meter);
  meter.ConfigureRange(0);
  meter.SetNumSamples(1);
  for (int reading = 1; reading <= 100; ++reading) {
    SCOPED_TRACE(reading);
    // A 16-byte leftover is queued before every StartRead, which must drop it.
    peer.Write("+9.99999999E+00,");
    ASSERT_TRUE(peer.WaitForStationQueue(16));
    meter.StartRead();
    double values[1] = {-1};
    int looks = 0;
    EXPECT_EQ(ReadToTheEnd(&meter, values, &looks), 0);
    EXPECT_DOUBLE_EQ(values[0], reading % 10);
  }
}

TEST_F(ConnectedMeter, GarbledFieldIsReported) {
  Configure(2);
  meter_.StartRead();
  peer_.Write("+7.51000000E+00,nan            \r\n");
  double values[2] = {-1, -1};
  bool done = false;
  EXPECT_EQ(PollUntilDone(&meter_, values, &done), kMeterReplyMalformed);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(values[0], 7.51);
  // The garbled field is stored as 0, the good one is kept, and the whole reading ends with
  // kMeterReplyMalformed.
  EXPECT_EQ(values[1], 0.0);
}

TEST_F(ConnectedMeter, LongerReplyNeverWritesPastTheSampleCount) {
  Configure(2);
  meter_.StartRead();
  peer_.Write("+1.00000000E+00,+2.00000000E+00,+3.00000000E+00,+4.00000000E+00\r\n");
  ASSERT_TRUE(peer_.WaitForStationQueue(65));
  double values[4] = {-1, -1, -1, -1};
  bool done = false;
  EXPECT_EQ(meter_.PollRead(values, &done), 0);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(values[1], 2.0);
  // Only two samples were asked for, so values[2] and values[3] keep their -1.
  EXPECT_EQ(values[2], -1);
  EXPECT_EQ(values[3], -1);
}

TEST_F(ConnectedMeter, ReleaseSendsLocalAndClosesOnce) {
  meter_.Release();
  EXPECT_FALSE(meter_.Connected());
  // The second Release sends nothing: only one "SYST:LOC" follows the connect round.
  meter_.Release();
  ASSERT_TRUE(peer_.WaitForLines(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Sent(), std::vector<std::string>{"SYST:LOC"});
  // The port is free again.
  Serial next(MeterPortSettings());
  // A new port object built from the meter's settings opens the port again with a handle above 2.
  EXPECT_GT(next.Handle(), 2);
}

TEST(MeterRelease, UnconnectedMeterReleasesNothing) {
  clock::UseVirtual();
  console::ConsoleCapture capture;
  Meter meter;
  meter.Release();
  EXPECT_FALSE(meter.Connected());
  EXPECT_EQ(capture.Text(), "");
}

TEST(MeterLifetime, DestroyingAnUnreleasedMeterClosesThePortWithoutLocal) {
  PtyPeer peer(Identify);
  ASSERT_TRUE(peer.ok());
  {
    Meter meter;
    ConnectThenVirtual(&meter);
  }
  Serial next(MeterPortSettings());
  EXPECT_GT(next.Handle(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Destruction closes the port but sends no "SYST:LOC"; only the connect round was received.
  EXPECT_EQ(peer.Lines(), kConnectRound);
}

TEST(MeterTexts, LongRepliesAreKeptBoundedAndCopiedSafely) {
  const std::string long_idn(300, 'H');
  PtyPeer peer([&](const std::string& line) -> std::string {
    if (line == "*IDN?") return long_idn + "\r\n";
    if (line == "CAL:STR?") return std::string(70, 'C') + "\r\n";
    return "";
  });
  ASSERT_TRUE(peer.ok());
  Meter meter;
  ConnectThenVirtual(&meter);
  // The identification is kept to kMeterTextSize - 1 characters.
  EXPECT_EQ(std::strlen(meter.IdentificationText()), kMeterTextSize - 1);
  char name[64];
  // Filling the buffer with 'x' makes a missing terminator show up in the string comparison; each
  // copy stops at the buffer size minus one and returns that length.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(meter.CopyIdentification(name, sizeof name), 63u);
  EXPECT_EQ(std::string(name), std::string(63, 'H'));
  char serial[64];
  EXPECT_EQ(meter.CopyCalibrationString(serial, sizeof serial), 63u);
  EXPECT_EQ(serial[63], 0);
}

TEST(MeterCalPoint, RangesMapToConfigurationCodeAndVoltage) {
  struct Case {
    int config;
    uint16_t code;
    double volts;
  };
  // The configuration and code equal the range index; the voltages step down by ten from 20.6 to
  // 0.0206.
  const Case expected[kMeterRangeCount] = {
      {0, 0, 20.6}, {1, 1, 2.06}, {2, 2, 0.206}, {3, 3, 0.0206}};
  for (int range = 0; range < kMeterRangeCount; ++range) {
    int config = -1;
    uint16_t code = 99;
    double volts = 0;
    EXPECT_EQ(GetCALPoint(range, &config, &code, &volts), 0);
    EXPECT_EQ(config, expected[range].config) << range;
    EXPECT_EQ(code, expected[range].code) << range;
    EXPECT_DOUBLE_EQ(volts, expected[range].volts) << range;
  }
}

TEST(MeterDeathTest, ProgrammingErrorsEndTheProgramWithCodeOne) {
  // The threadsafe style runs each death test in a freshly started process, which suits a program
  // with other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both past the last range (4) and below the first (-1) end the program with code 1 and this
  // exact message.
  for (int range : {4, -1}) {
    EXPECT_EXIT(
        {
          ConsoleToStderr();
          GetCALPoint(range, nullptr, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "^From GetCALPoint: invalid range$");
  }
  Meter meter;
  EXPECT_EXIT(
      {
        ConsoleToStderr();
        meter.ConfigureRange(kMeterRangeCount);
      },
      ::testing::ExitedWithCode(1), "^From ConfigureRange: invalid range$");
}

// After a connect, a sample count set before any ConfigureRange ends the program with code 1.
TEST(MeterDeathTest, SampleCountBeforeAnyRangeEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PtyPeer peer(Identify);
  ASSERT_TRUE(peer.ok());
  Meter meter;
  ConnectThenVirtual(&meter);
  EXPECT_EXIT(
      {
        ConsoleToStderr();
        meter.SetNumSamples(4);
      },
      ::testing::ExitedWithCode(1), "^Must config before setting number of samples$");
}

}  // namespace
}  // namespace provar
