// The station's link against a scripted server on a connected pair: values and codes of each
// answer, answers in pieces and late, and long answer lines. Runs on Linux and on Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/sockets.h"
#include "src/server/server_link.h"
#include "unittests/server/scripted_peer.h"

namespace provar {
namespace {

using testing::ScriptedPeer;
using testing::ScriptedReply;

constexpr uint64_t kUntouched = 0xDEADBEEF;
constexpr ServerTimeouts kShortTimeouts{1000, 300};

enum class Ask { kSerial, kMac };

struct RequestCase {
  const char* what;
  Ask ask;
  ScriptedReply reply;
  int32_t result;
  uint64_t value;  // delivered value (kUntouched: output left as it was)
  bool keeps_socket;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.what; }
};

class IdentityRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(IdentityRequest, DeliversValueOrCode) {
  const RequestCase& c = GetParam();
  ScriptedPeer peer({c.reply});
  ServerLink link;
  link.set_timeouts(kShortTimeouts);
  link.AttachSocket(peer.TakeStationFd());
  uint64_t value = kUntouched;
  int32_t result = c.ask == Ask::kSerial ? link.RequestSerial(&value) : link.RequestMac(&value);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(link.has_socket(), c.keeps_socket);
  link.AttachSocket(sockets::kNoSocket);  // lets a silent peer see the close
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], c.ask == Ask::kSerial ? "serial\r\n" : "mac\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    ServerLink, IdentityRequest,
    ::testing::Values(
        RequestCase{"plain", Ask::kSerial, {{"200 1F0EB0D2\r\n"}}, 0, 0x1F0EB0D2, true},
        RequestCase{"mac", Ask::kMac, {{"200 0A5DC3002001\r\n"}}, 0, 0x0A5DC3002001, true},
        RequestCase{"prefix", Ask::kSerial, {{"200 0x1A2B\r\n"}}, 0, 0x1A2B, true},
        RequestCase{"more than 16 digits",
                    Ask::kSerial,
                    {{"200 123456789ABCDEF0123\r\n"}},
                    0,
                    0x456789ABCDEF0123ull,
                    true},
        RequestCase{"non-hex digit", Ask::kSerial, {{"200 12G4\r\n"}}, 0, 0x1204, true},
        RequestCase{"split in the value",
                    Ask::kSerial,
                    {{"200 1F0E", "B0D2\r\n"}, 50},
                    0,
                    0x1F0EB0D2,
                    true},
        RequestCase{"split in the status",
                    Ask::kMac,
                    {{"2", "00 A5D", "C3002001\r\n"}, 30},
                    0,
                    0x0A5DC3002001,
                    true},
        RequestCase{
            "split before the line end", Ask::kSerial, {{"200 1234", "\r\n"}, 30}, 0, 0x1234, true},
        RequestCase{"no field", Ask::kSerial, {{"200\r\n"}}, kServerNoValue, kUntouched, true},
        RequestCase{
            "blank but no field", Ask::kMac, {{"200 \r\n"}}, kServerNoValue, kUntouched, true},
        RequestCase{"refused", Ask::kSerial, {{"503 1234\r\n"}}, 503, kUntouched, true},
        RequestCase{
            "status 0", Ask::kSerial, {{"000 1234\r\n"}}, kServerNoStatus, kUntouched, true},
        RequestCase{"empty line", Ask::kMac, {{"\r\n"}}, kServerNoStatus, kUntouched, true},
        RequestCase{
            "closed", Ask::kSerial, {{}, 0, true}, kServerClosedConnection, kUntouched, false},
        RequestCase{"closed mid-line",
                    Ask::kSerial,
                    {{"200 12"}, 0, true},
                    kServerClosedConnection,
                    kUntouched,
                    false},
        RequestCase{"silent", Ask::kMac, {{}}, kServerNoAnswer, kUntouched, false}),
    [](const ::testing::TestParamInfo<RequestCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// One deadline covers a request's whole answer: a server that trickles its answer a byte at a
// time, each byte well within the deadline, is cut off when the deadline passes. In scaled time
// the deadline is a guard: it keeps its real-time floor (2 s by default) however small the scale.
struct TrickleCase {
  const char* what;
  double time_scale;
  ServerTimeouts timeouts;
  ScriptedReply reply;
  int32_t result;
  uint64_t value;
  friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.what; }
};

std::vector<std::string> OneByteEach(const std::string& line) {
  std::vector<std::string> pieces;
  for (char ch : line) pieces.emplace_back(1, ch);
  return pieces;
}

class TrickledAnswer : public ::testing::TestWithParam<TrickleCase> {
 protected:
  void TearDown() override { clock::UseScaled(1.0); }
};

TEST_P(TrickledAnswer, OneDeadlineForTheWholeAnswer) {
  const TrickleCase& c = GetParam();
  clock::UseScaled(c.time_scale);
  ScriptedPeer peer({c.reply});
  ServerLink link;
  link.set_timeouts(c.timeouts);
  link.AttachSocket(peer.TakeStationFd());
  uint64_t value = kUntouched;
  EXPECT_EQ(link.RequestSerial(&value), c.result);
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(link.has_socket(), c.result == 0);
}

INSTANTIATE_TEST_SUITE_P(
    ServerLink, TrickledAnswer,
    ::testing::Values(
        // 14 bytes 60 ms apart: every wait is short, the whole answer is not.
        TrickleCase{"real_time",
                    1.0,
                    {1000, 300},
                    {OneByteEach("200 1F0EB0D2\r\n"), 60},
                    kServerNoAnswer,
                    kUntouched},
        // 30 s at a scale of 0.01 would be 0.3 s; the floor keeps 2 s, so an answer 1 s late
        // still arrives...
        TrickleCase{"scaled_guard_keeps_its_floor",
                    0.01,
                    {5000, 30000},
                    {{"200 12", "34\r\n"}, 1000},
                    0,
                    0x1234},
        // ...and a trickle is still cut off at the floor (14 bytes 400 ms apart).
        TrickleCase{"scaled_trickle",
                    0.01,
                    {5000, 30000},
                    {OneByteEach("200 1F0EB0D2\r\n"), 400},
                    kServerNoAnswer,
                    kUntouched}),
    [](const ::testing::TestParamInfo<TrickleCase>& info) { return info.param.what; });

TEST(ServerLink, SecondAnswerWithoutFieldNeverDeliversTheFirstValue) {
  ScriptedPeer peer({{{"200 1234\r\n"}}, {{"200\r\n"}}});
  ServerLink link;
  link.set_timeouts(kShortTimeouts);
  link.AttachSocket(peer.TakeStationFd());
  uint64_t first = 0;
  uint64_t second = 0;
  EXPECT_EQ(link.RequestSerial(&first), 0);
  EXPECT_EQ(first, 0x1234u);
  EXPECT_EQ(link.RequestSerial(&second), kServerNoValue);
  EXPECT_EQ(second, 0u);
}

TEST(ServerLink, AfterAFailedReceiveEveryRequestReturns3WithoutSending) {
  ScriptedPeer peer({{{}, 0, true}});
  ServerLink link;
  link.set_timeouts(kShortTimeouts);
  link.AttachSocket(peer.TakeStationFd());
  uint64_t value = kUntouched;
  EXPECT_EQ(link.RequestSerial(&value), kServerClosedConnection);
  EXPECT_EQ(link.RequestMac(&value), kServerNotConnected);
  const char* lines[] = {"A : Passed : "};
  EXPECT_EQ(link.SendQuickTestResults(lines, 1, 1), kServerNotConnected);
  ServerResponse response;
  EXPECT_EQ(link.ReadResponse(&response), kServerNotConnected);
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(ServerLink, ReadResponseReadsAtMost499Bytes) {
  std::string longest = "200 " + std::string(600, '1') + "\r\n";
  ScriptedPeer peer({{{longest}}});
  ServerLink link;
  link.set_timeouts(kShortTimeouts);
  link.AttachSocket(peer.TakeStationFd());
  ServerResponse response;
  ASSERT_EQ(link.Transact("serial\r\n", 8, &response), 0);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.slots[1], 0x1111111111111111ull);
  EXPECT_TRUE(link.has_socket());
}

// An answer line longer than the part that is parsed is read to its line end and judged as one
// answer: its tail must never answer the next request. The calibration upload is answered
// first, then the result upload.
struct LongAnswerCase {
  const char* what;
  ScriptedReply cal_reply;
  int32_t cal_result;
  ScriptedReply test_reply;
  int32_t test_result;
  friend void PrintTo(const LongAnswerCase& c, std::ostream* os) { *os << c.what; }
};

// `length` bytes: `head`, filler, then `tail` (which ends the line).
std::string LineOf(size_t length, const std::string& head, const std::string& tail) {
  return head + std::string(length - head.size() - tail.size(), 'A') + tail;
}

// 600 bytes refusing the upload, whose bytes from 499 on read like an accepting line.
const std::string kRefusalWithAcceptingTail =
    LineOf(600, "409 ", "200" + std::string(96, ' ') + "\r\n");

class LongAnswer : public ::testing::TestWithParam<LongAnswerCase> {};

TEST_P(LongAnswer, IsOneAnswerAndNeverAnswersTheNextRequest) {
  const LongAnswerCase& c = GetParam();
  ScriptedPeer peer({c.cal_reply, c.test_reply});
  ServerLink link;
  link.set_timeouts(kShortTimeouts);
  link.AttachSocket(peer.TakeStationFd());
  std::vector<std::string> texts(kCalReportEntries, "K");
  std::vector<CalReportEntry> entries;
  for (std::string& text : texts) entries.push_back(CalReportEntry{text.data(), 1.0});
  const char* lines[] = {"A : Passed : "};
  console::ConsoleCapture capture;
  EXPECT_EQ(link.SendCalibration(entries.data(), 520000), c.cal_result);
  EXPECT_EQ(link.SendTestResults(lines, 1, 520000), c.test_result);
  link.AttachSocket(sockets::kNoSocket);
  std::vector<std::string> requests = peer.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].rfind("cal 0x", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ServerLink, LongAnswer,
    ::testing::Values(LongAnswerCase{"refused_cal_then_refused_test",
                                     {{kRefusalWithAcceptingTail}},
                                     409,
                                     {{"503\r\n"}},
                                     503},
                      LongAnswerCase{"in_pieces_across_the_499th_byte",
                                     {{kRefusalWithAcceptingTail.substr(0, 450),
                                       kRefusalWithAcceptingTail.substr(450, 100),
                                       kRefusalWithAcceptingTail.substr(550)},
                                      30},
                                     409,
                                     {{"503\r\n"}},
                                     503},
                      LongAnswerCase{"accepted_cal_whose_tail_reads_as_a_refusal",
                                     {{LineOf(600, "200 ", "401\r\n")}},
                                     0,
                                     {{"200\r\n"}},
                                     0},
                      // A line without end beyond the byte bound is no answer: the link is dropped
                      // and the result upload is not sent on it.
                      LongAnswerCase{"beyond_the_byte_bound",
                                     {{LineOf(kAnswerLineLimit + 600, "200 ", "\r\n")}},
                                     kServerAnswerTooLong,
                                     {{"200\r\n"}},
                                     kServerNotConnected},
                      // The rest of a long line is awaited within the same answer deadline.
                      LongAnswerCase{"tail_never_comes",
                                     {{kRefusalWithAcceptingTail.substr(0, 499)}},
                                     kServerNoAnswer,
                                     {{"200\r\n"}},
                                     kServerNotConnected}),
    [](const ::testing::TestParamInfo<LongAnswerCase>& info) { return info.param.what; });

}  // namespace
}  // namespace provar
