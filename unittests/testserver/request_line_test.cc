/*
 * Checks the request-line parser and the answer formatter. ParseRequest sorts a station's line
 * into login, serial, mac, upload, malformed or unknown and fills the matching fields.
 * ParseResultRows and ParseCalibrationRows split an upload's braced body into rows, and
 * FormatAnswer builds the status reply.
 */
#include "testserver/protocol/request_line.h"

#include <gtest/gtest.h>

namespace provar::testserver {
namespace {

// Pairs an input line with the kind ParseRequest must give it; each line is a string literal, so
// it outlives the table.
struct KindCase {
  const char* line;
  RequestKind kind;
};

TEST(ParseRequest, TellsTheRequestsApart) {
  // Near misses sit beside each well-formed line. These are malformed: a login without its PW
  // field or with another code prefix, a bare command given an argument, and an upload whose
  // device is not 0x plus 16 hex digits and a space or whose body lacks its closing brace.
  // Unrecognized words, the empty line and the upper-case command are unknown, so matching is
  // case-sensitive.
  const KindCase cases[] = {
      {"ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9", RequestKind::kLogin},
      {"ID ProvarK4 0.65 QRZW:00001702", RequestKind::kMalformed},
      {"ID ProvarK4 0.65 CODE:00001702 PW:5E71C3A9", RequestKind::kMalformed},
      {"serial", RequestKind::kSerial},
      {"mac", RequestKind::kMac},
      {"serial 5", RequestKind::kMalformed},
      {"test 0x000000000007ef40 {A : Passed : }", RequestKind::kUpload},
      {"qtest 0x0000000000000000 {}", RequestKind::kUpload},
      {"cal 0x000000000007ef40 {K0:1.000000000}", RequestKind::kUpload},
      {"test 0x000000000007ef40 {A : Passed : ", RequestKind::kMalformed},  // no closing brace
      {"test 000000000007ef40 {}", RequestKind::kMalformed},                // no 0x
      {"test 0x00000000000000007ef40 {}", RequestKind::kMalformed},         // 17 digits
      {"test 0x {}", RequestKind::kMalformed},
      {"test 0x12{}", RequestKind::kMalformed},
      {"hello", RequestKind::kUnknown},
      {"", RequestKind::kUnknown},
      {"SERIAL", RequestKind::kUnknown},
  };
  for (const KindCase& c : cases) {
    // The quoted line goes into the failure message, so a failing case names its input, the empty
    // one included.
    EXPECT_EQ(ParseRequest(c.line).kind, c.kind) << '"' << c.line << '"';
  }
}

TEST(ParseRequest, TakesLoginFieldsAndUploadIdentifier) {
  // The login fields are taken in order, and the QRZW: and PW: prefixes are dropped from the
  // stored values.
  Request login = ParseRequest("ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9");
  EXPECT_EQ(login.login.module, "ProvarK4");
  EXPECT_EQ(login.login.version, "0.65");
  EXPECT_EQ(login.login.station_code, "00001702");
  EXPECT_EQ(login.login.password, "5E71C3A9");

  // The all-ones device checks that the 16 hex digits fill all 64 bits. The upload keeps the whole
  // line as sent.
  Request upload = ParseRequest("qtest 0xffffffffffffffff {A : Passed : x}");
  EXPECT_EQ(upload.upload.kind, UploadKind::kQuickTest);
  EXPECT_EQ(upload.upload.device, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(upload.upload.line, "qtest 0xffffffffffffffff {A : Passed : x}");
  // 0x7ef40 is 7 * 65536 + 0xef40 = 458752 + 61248 = 520000.
  EXPECT_EQ(ParseRequest("cal 0x000000000007ef40 {}").upload.device, 520000u);
}

TEST(ParseResultRows, SplitsSummariesAndKeepsSemicolonsInDetails) {
  // Rows split on semicolons into name : status : details. Any text after the second separator,
  // further " : " included, stays in details, as row 3's "x : y" shows.
  std::vector<UploadRow> rows = ParseResultRows(
      "Open Morvane : Passed : ;Device Name : Error : a;b : c;Reset : Skipped : Skipped;"
      "Vmux : Fatal : x : y");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "Open Morvane");
  EXPECT_EQ(rows[0].status, "Passed");
  EXPECT_EQ(rows[0].details, "");
  EXPECT_EQ(rows[1].name, "Device Name");
  EXPECT_EQ(rows[1].status, "Error");
  EXPECT_EQ(rows[1].details, "a;b : c");  // "b : c" has no known status: a continuation
  EXPECT_EQ(rows[2].status, "Skipped");
  EXPECT_EQ(rows[3].details, "x : y");
  EXPECT_TRUE(ParseResultRows("").empty());
  // A piece without " : " separators still makes a row, with the whole piece as its name.
  std::vector<UploadRow> odd = ParseResultRows("no separators;A : Warning : w");
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].name, "no separators");
  EXPECT_EQ(odd[1].status, "Warning");
}

TEST(ParseCalibrationRows, SplitsNameAndValue) {
  // Each piece splits at its first colon and the value's leading space is dropped. A piece without
  // a colon gives a name with an empty value.
  std::vector<UploadRow> rows =
      ParseCalibrationRows("AIN0 gain:-1.250000000;Meter Name: HP34401A;odd");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "AIN0 gain");
  EXPECT_EQ(rows[0].value, "-1.250000000");
  EXPECT_EQ(rows[1].name, "Meter Name");
  EXPECT_EQ(rows[1].value, "HP34401A");
  EXPECT_EQ(rows[2].name, "odd");
  EXPECT_EQ(rows[2].value, "");
}

TEST(FormatAnswer, StatusThenUpperCaseHex) {
  EXPECT_EQ(FormatAnswer(200), "200\r\n");
  EXPECT_EQ(FormatAnswer(401), "401\r\n");
  // 520010002 is 0x1EFEB912, written in upper-case hex without padding. The third argument pads to
  // 12 digits, which keeps the leading zero of 0A5DC3002001.
  EXPECT_EQ(FormatAnswer(200, 520010002), "200 1EFEB912\r\n");
  EXPECT_EQ(FormatAnswer(200, 0x0A5DC3002001, 12), "200 0A5DC3002001\r\n");
}

}  // namespace
}  // namespace provar::testserver
