/*
 * Checks the upload line builders and the ServerLink uploads that send them. BuildResultLine
 * writes the word, then the identifier as 0x with 16 lower-case hex digits, then the summaries
 * joined by ';' inside braces, then CR LF. BuildCalibrationLine writes a cal line from the
 * calibration entries, cutting each text in place at its first carriage return or line feed. Both
 * builders return 0 for a line that does not fit the buffer. Against a ScriptedPeer, the upload
 * tests check that exactly the built line is sent, that only the test upload prints its TX length,
 * and that a line too long is never sent.
 */
#include "src/server/upload_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/console.h"
#include "src/server/server_link.h"
#include "unittests/server/scripted_peer.h"

namespace provar {
namespace {

// Builds into a buffer of kResultLineSize and keeps only the returned length, so a refused line
// gives an empty string.
std::string ResultLine(const char* word, const std::vector<const char*>& lines, int32_t count,
                       uint64_t id) {
  std::vector<char> buf(kResultLineSize);
  size_t length = BuildResultLine(word, lines.data(), count, id, buf.data(), buf.size());
  return std::string(buf.data(), length);
}

struct ResultLineCase {
  const char* word;
  std::vector<const char*> lines;
  int32_t count;
  uint64_t id;
  const char* expected;
};

TEST(BuildResultLine, WritesIdentifierAndJoinedLines) {
  // 520000 is 0x7ef40. A count of 0 or below gives empty braces, and a count smaller than the
  // array sends only that many lines.
  const ResultLineCase cases[] = {
      {"test",
       {"Open Morvane : Passed : ", "Device Name : Error : Bad name"},
       2,
       520000,
       "test 0x000000000007ef40 {Open Morvane : Passed : ;Device Name : Error : Bad name}\r\n"},
      {"qtest", {"A : Passed : x"}, 1, 0, "qtest 0x0000000000000000 {A : Passed : x}\r\n"},
      {"qtest", {"A : Passed : x"}, 0, 0xFFFFFFFFFFFFFFFFull, "qtest 0xffffffffffffffff {}\r\n"},
      {"test", {"A : Passed : x"}, -3, 0x0102030405060708ull, "test 0x0102030405060708 {}\r\n"},
      {"test", {"A", "B", "C"}, 2, 520010002, "test 0x000000001efeb912 {A;B}\r\n"},
  };
  for (const ResultLineCase& c : cases) {
    EXPECT_EQ(ResultLine(c.word, c.lines, c.count, c.id), c.expected);
  }
}

TEST(BuildResultLine, HoldsFiftyLongestSummariesAndRefusesWhatDoesNotFit) {
  // kMostSummaries summaries of kLongestSummary bytes each must fit with either word, the longer
  // qtest included.
  std::string summary(kLongestSummary, 'S');
  std::vector<const char*> lines(kMostSummaries, summary.c_str());
  for (const char* word : {"test", "qtest"}) {
    std::string line = ResultLine(word, lines, kMostSummaries, 7);
    std::string expected = std::string(word) + " 0x0000000000000007 {";
    for (int i = 0; i < kMostSummaries; ++i) expected += (i ? ";" : "") + summary;
    expected += "}\r\n";
    EXPECT_EQ(line, expected) << word;
  }
  std::string huge(kResultLineSize, 'H');
  const char* too_long[] = {huge.c_str()};
  char buf[kResultLineSize];
  // One summary as long as the whole buffer cannot fit: the result is 0 and the buffer holds an
  // empty string.
  EXPECT_EQ(BuildResultLine("qtest", too_long, 1, 7, buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], 0);
}

// 41 constants, then the two meter entries that carry their own value.
struct CalEntries {
  // entries point into texts, so a copy of a CalEntries would still point into the original's
  // strings.
  std::vector<std::string> texts;
  std::vector<CalReportEntry> entries;
  std::string expected_body;

  CalEntries() {
    texts.reserve(kCalReportEntries);
    // kCalReportEntries - 2 constants named K0, K1 and so on; the first two are then replaced to
    // test the cutting.
    for (int i = 0; i < kCalReportEntries - 2; ++i) texts.push_back("K" + std::to_string(i));
    texts[0] = "AIN0 gain\r\n";  // sent without its line end
    texts[1] = "Offset\nrest";   // cut at the line feed
    texts.push_back("Meter Name: HP34401A\r\n");
    texts.push_back("Meter Serial: 3146A12345");
    for (int i = 0; i < kCalReportEntries; ++i) {
      // Entry 0 gets -1.25 and every other entry 0.000123456789, which nine decimals round to
      // 0.000123457.
      entries.push_back(CalReportEntry{texts[i].data(), i == 0 ? -1.25 : 0.000123456789});
    }
    // Each constant goes out as text, ':', its value and ';'. The two meter entries go out as
    // their text alone, and the last one has no trailing ';'.
    expected_body = "AIN0 gain:-1.250000000;Offset:0.000123457;";
    for (int i = 2; i < kCalReportEntries - 2; ++i) {
      expected_body += "K" + std::to_string(i) + ":0.000123457;";
    }
    expected_body += "Meter Name: HP34401A;Meter Serial: 3146A12345";
  }
};

TEST(BuildCalibrationLine, CutsTextsAndAppendsValuesWithNineDecimals) {
  CalEntries cal;
  char buf[kCalLineSize];
  size_t length = BuildCalibrationLine(cal.entries.data(), 520000, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, length), "cal 0x000000000007ef40 {" + cal.expected_body + "}\r\n");
  // The builder writes a terminator into the caller's text at the line end.
  EXPECT_STREQ(cal.entries[0].text, "AIN0 gain");  // cut in place
  EXPECT_STREQ(cal.entries[1].text, "Offset");
  EXPECT_STREQ(cal.entries[41].text, "Meter Name: HP34401A");
}

TEST(BuildCalibrationLine, RefusesALineThatDoesNotFit) {
  CalEntries cal;
  std::string long_name(200, 'N');
  // Every entry now names 200 bytes, so the line cannot fit and 0 is returned.
  for (CalReportEntry& e : cal.entries) e.text = long_name.data();
  char buf[kCalLineSize];
  EXPECT_EQ(BuildCalibrationLine(cal.entries.data(), 1, buf, sizeof buf), 0u);
}

// The uploads put exactly the built line on the wire.
TEST(Uploads, SendTheBuiltLinesAndPrintTxLengthForTestOnly) {
  // Three 200 answers, one for each upload.
  testing::ScriptedPeer peer({{{"200\r\n"}}, {{"200\r\n"}}, {{"200\r\n"}}});
  ServerLink link;
  link.AttachSocket(peer.TakeStationFd());
  const char* lines[] = {"A : Passed : one", "B : Warning : two"};
  console::ConsoleCapture capture;
  EXPECT_EQ(link.SendTestResults(lines, 2, 520000), 0);
  std::string test_line = "test 0x000000000007ef40 {A : Passed : one;B : Warning : two}\r\n";
  // The printed length is the size of the whole line, CR LF included.
  EXPECT_EQ(capture.Text(), "TX length: " + std::to_string(test_line.size()) + "\r\n");
  // Cleared so the next check sees only what the quick and calibration uploads print.
  capture.Clear();
  EXPECT_EQ(link.SendQuickTestResults(lines, 1, 0), 0);
  CalEntries cal;
  EXPECT_EQ(link.SendCalibration(cal.entries.data(), 520000), 0);
  EXPECT_EQ(capture.Text(), "");
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], test_line);
  EXPECT_EQ(requests[1], "qtest 0x0000000000000000 {A : Passed : one}\r\n");
  EXPECT_EQ(requests[2], "cal 0x000000000007ef40 {" + cal.expected_body + "}\r\n");
}

TEST(Uploads, ALineTooLongIsNotSent) {
  // No replies, since nothing should reach the peer.
  testing::ScriptedPeer peer({});
  ServerLink link;
  link.AttachSocket(peer.TakeStationFd());
  std::string huge(kResultLineSize, 'H');
  const char* lines[] = {huge.c_str()};
  console::ConsoleCapture capture;
  // Both uploads refuse before sending, keep the socket, and print nothing, not even the TX
  // length.
  EXPECT_EQ(link.SendTestResults(lines, 1, 1), kServerLineTooLong);
  EXPECT_EQ(link.SendQuickTestResults(lines, 1, 1), kServerLineTooLong);
  EXPECT_TRUE(link.has_socket());
  EXPECT_EQ(capture.Text(), "");
  EXPECT_TRUE(peer.Requests().empty());
}

}  // namespace
}  // namespace provar
