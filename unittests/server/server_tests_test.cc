// The plan's two server tests: "Connect to Provar Server" and "Report Test Results".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/checks/test_functions.h"
#include "src/server/server_link.h"
#include "src/server/upload_line.h"
#include "unittests/server/loopback_address.h"
#include "unittests/server/scripted_peer.h"

namespace provar {
namespace {

using testing::ScriptedPeer;
using testing::ScriptedReply;

// Serves logins from a scripted server on the loopback address. The peer is given listen_fd_
// itself and closes it when it goes out of scope.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::UseVirtual();
    listen_fd_ = testing::ListenOnFreeLoopback(kServerPort, &address_);
    ASSERT_GE(listen_fd_, 0);
    ::setenv("PROVAR_SERVER_ADDRESS", address_.c_str(), 1);
    // Connect bound 1000 ms, answer wait 300 ms. These are process-wide until TearDown restores
    // the defaults.
    SetServerTimeouts(ServerTimeouts{1000, 300});
  }
  void TearDown() override {
    ::unsetenv("PROVAR_SERVER_ADDRESS");
    SetServerTimeouts(ServerTimeouts{});
  }
  int listen_fd_ = -1;
  std::string address_;
  // ConnectToProvarServerTest stores the link it creates in ctx.server_link.
  TestContext ctx;
};

TEST_F(ConnectTest, LoggedInIsPassedAndTheLinkIsRecorded) {
  ScriptedPeer peer(listen_fd_, {{{"200\r\n"}}});
  // Returns 0, sets EL to passed and the message, and leaves the new link connected.
  EXPECT_EQ(ConnectToProvarServerTest(&ctx), 0);
  EXPECT_EQ(ctx.EL, kStatusPassed);
  EXPECT_STREQ(ctx.Msg, "Connected to Server");
  ASSERT_NE(ctx.server_link, nullptr);
  EXPECT_TRUE(ctx.server_link->has_socket());
  EXPECT_EQ(peer.Requests().at(0), "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n");
}

TEST_F(ConnectTest, RefusedOrUnreachableIsFatalWithTheCode) {
  {
    ScriptedPeer peer(listen_fd_, {{{"403\r\n"}}});
    // A refused login is reported as fatal, with the answered status in the message.
    ConnectToProvarServerTest(&ctx);
    EXPECT_EQ(ctx.EL, kStatusFatal);
    EXPECT_STREQ(ctx.Msg, "Connection Error (403)");
  }  // the peer closes its listener: nothing is there any more
  ServerLink* first = ctx.server_link;
  // With the listener gone the connect fails, and the failure is reported as code 3.
  ConnectToProvarServerTest(&ctx);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_STREQ(ctx.Msg, "Connection Error (3)");
  EXPECT_NE(ctx.server_link, first);  // a new link each time; the old one stays valid
  // The first link, refused at login, still holds its socket.
  EXPECT_TRUE(first->has_socket());
}

// "Report Test Results": which summaries go out, with which request, and what happens to the
// device handles.
constexpr uint64_t kSerial = 520010777;

// sent is how many summaries the upload carries, and word is the request it uses. When all rows
// ran, the cases show a cal station sending all but its last two rows (32 rows, 30 sent) and the
// other modes all but the last row (21 → 20, 5 → 4, 1 → 0). After a fatal row, only the rows that
// have a summary are sent.
struct ReportCase {
  const char* what;
  uint32_t mode;
  int rows;
  int summarized;  // rows 0..summarized-1 have a summary
  const char* word;
  int sent;
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.what; }
};

class ReportTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  // Three in-memory devices stand behind four handles, because the main handle and its copy both
  // open the USB device. handles_ keeps all four for ClosedHandles.
  void SetUp() override {
    clock::UseVirtual();
    morvanem::AttachInMemoryDevice("usb", SilentDevice);
    morvanem::AttachInMemoryDevice("127.0.0.11", SilentDevice);
    morvanem::AttachInMemoryDevice("127.0.0.12", SilentDevice);
    ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx.main_handle), 0);
    ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &ctx.handle_copy), 0);
    ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.11", &ctx.ethernet_handle), 0);
    ASSERT_EQ(BRX_OpenS("BRX_dtK4", "BRX_ctTCP", "127.0.0.12", &ctx.wifi_handle), 0);
    handles_ = {ctx.main_handle, ctx.handle_copy, ctx.ethernet_handle, ctx.wifi_handle};
  }
  void TearDown() override { morvanem::DetachAllInMemoryDevices(); }

  // Answers every exchange with no bytes.
  static size_t SilentDevice(const uint8_t*, size_t, uint8_t*, size_t) { return 0; }

  // summaries_ owns the texts and ctx.row_summaries holds pointers into it, so it must stay
  // unchanged while ctx uses them. Only rows below summarized get a pointer.
  void Summarize(int rows, int summarized) {
    ctx.row_count = rows;
    summaries_.clear();
    for (int i = 0; i < rows; ++i) {
      summaries_.push_back("Row " + std::to_string(i) + " : Passed : detail " + std::to_string(i));
    }
    for (int i = 0; i < summarized; ++i) ctx.row_summaries[i] = summaries_[i].c_str();
  }

  // Closes what is still open; returns how many handles had been closed already.
  int ClosedHandles() {
    int closed = 0;
    // BRX_Close on a handle that is already closed gives BRX_INVALID_HANDLE, and on an open one it
    // closes it, so each test also leaves no handle open.
    for (int32_t h : handles_) closed += BRX_Close(h) == BRX_INVALID_HANDLE ? 1 : 0;
    return closed;
  }

  TestContext ctx;
  std::vector<int32_t> handles_;
  std::vector<std::string> summaries_;
};

TEST_P(ReportTest, SendsTheSummariesThenClosesTheHandles) {
  const ReportCase& c = GetParam();
  ctx.station_mode = c.mode;
  ctx.serial_number = kSerial;
  Summarize(c.rows, c.summarized);
  // One 200 answer, because the upload is a single request.
  ScriptedPeer peer({{{"200\r\n"}}});
  ServerLink link;
  link.AttachSocket(peer.TakeStationFd());
  ctx.server_link = &link;
  ctx.EL = kStatusFatal;  // left over from an earlier row

  console::ConsoleCapture capture;
  // A return of 0 means the step ran. EL must be reset to passed, and Msg counts the summaries
  // sent.
  EXPECT_EQ(ReportTestResultsTest(&ctx), 0);
  EXPECT_EQ(ctx.EL, kStatusPassed);
  EXPECT_EQ(std::string(ctx.Msg), "Sent " + std::to_string(c.sent) + " results. ");

  std::vector<const char*> expected_lines;
  for (int i = 0; i < c.sent; ++i) expected_lines.push_back(summaries_[i].c_str());
  std::vector<char> expected(kResultLineSize);
  // The expected line comes from the same builder fed the first sent summaries, so this checks
  // which summaries and which word go out, not the line format.
  size_t length = BuildResultLine(c.word, expected_lines.data(), c.sent, kSerial, expected.data(),
                                  expected.size());
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::string(expected.data(), length));
  // 0x000000001efebc19 is kSerial, 520010777, written as 16 hex digits.
  EXPECT_EQ(requests[0].rfind(std::string(c.word) + " 0x000000001efebc19 {", 0), 0u);
  bool printed_length = capture.Text().find("TX length: ") != std::string::npos;
  // Only the test request prints its TX length; qtest prints nothing.
  EXPECT_EQ(printed_length, std::string(c.word) == "test");
  // On success the step closed all four handles, the copy included.
  EXPECT_EQ(ClosedHandles(), 4);
}

// The jig case sets mode bits 0x20000 and 0x10000 but not the calibration bit. It still uses test,
// yet sends all rows but the last.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportTest,
    ::testing::Values(ReportCase{"cal station, all ran", kCalStationMode, 32, 32, "test", 30},
                      ReportCase{"final station, all ran", kFinalStationMode, 21, 21, "qtest", 20},
                      ReportCase{"final station, fatal at row 9", kFinalStationMode, 21, 9, "qtest",
                                 9},
                      ReportCase{"cal station, fatal at row 7", kCalStationMode, 32, 7, "test", 7},
                      ReportCase{"jig without calibration bit", 0x20000 | 0x10000, 5, 5, "test", 4},
                      ReportCase{"one row", kFinalStationMode, 1, 1, "qtest", 0}),
    [](const ::testing::TestParamInfo<ReportCase>& info) {
      // Characters other than letters and digits become underscores so the name is a valid test
      // name.
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(ReportTest, FailedUploadIsFatalAndKeepsTheHandlesOpen) {
  ctx.station_mode = kFinalStationMode;
  Summarize(21, 21);
  // A 500 answer makes the step return 1, with EL fatal and the status in Msg, and no handle is
  // closed.
  ScriptedPeer peer({{{"500\r\n"}}});
  ServerLink link;
  link.AttachSocket(peer.TakeStationFd());
  ctx.server_link = &link;
  EXPECT_EQ(ReportTestResultsTest(&ctx), 1);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_STREQ(ctx.Msg, "Comm Error: (500)");
  EXPECT_EQ(ClosedHandles(), 0);
}

// The calibration upload is refused with a 600-byte line whose bytes from 499 on read like an
// accepting line; the server then refuses the result upload too. The upload must report that.
TEST_F(ReportTest, ALongRefusalOfTheCalibrationUploadNeverPassesTheResultUpload) {
  ctx.station_mode = kCalStationMode;
  ctx.serial_number = kSerial;
  Summarize(32, 32);
  // 4 + 495 places "200" at byte 499, the first byte past the parsed start; 4 + 495 + 3 + 96 + 2 =
  // 600.
  std::string refusal = "409 " + std::string(495, 'A') + "200" + std::string(96, ' ') + "\r\n";
  ASSERT_EQ(refusal.size(), 600u);
  ScriptedPeer peer({{{refusal}}, {{"500\r\n"}}});
  ServerLink link;
  link.AttachSocket(peer.TakeStationFd());
  ctx.server_link = &link;
  std::vector<std::string> texts(kCalReportEntries, "K");
  std::vector<CalReportEntry> entries;
  for (std::string& text : texts) entries.push_back(CalReportEntry{text.data(), 1.0});
  // Only the head of the line counts: the result is the 409 refusal, not the 200 in its tail.
  EXPECT_EQ(link.SendCalibration(entries.data(), kSerial), 409);
  console::ConsoleCapture capture;
  // The result upload gets the scripted 500, not the tail left over from the first line.
  EXPECT_EQ(ReportTestResultsTest(&ctx), 1);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_STREQ(ctx.Msg, "Comm Error: (500)");
  EXPECT_EQ(ClosedHandles(), 0);
  // The calibration line and the result line, and nothing else.
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST_F(ReportTest, WithoutALinkItReportsNoConnection) {
  ctx.station_mode = kCalStationMode;
  Summarize(32, 6);
  ctx.server_link = nullptr;  // "Connect to Provar Server" was skipped
  // With no link the step reports code 3 and leaves every handle open.
  EXPECT_EQ(ReportTestResultsTest(&ctx), 1);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_STREQ(ctx.Msg, "Comm Error: (3)");
  EXPECT_EQ(ClosedHandles(), 0);
}

}  // namespace
}  // namespace provar
