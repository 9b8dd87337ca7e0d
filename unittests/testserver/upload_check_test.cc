// Upload checks against lines the station's own code builds, and against what it never sends.
#include "testserver/protocol/upload_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/calibration_table.h"
#include "src/server/upload_line.h"
#include "testserver/protocol/request_line.h"

namespace provar::testserver {
namespace {

// The calibration line the station sends for these constants and meter texts.
std::string StationCalibrationLine(const double* values, const char* meter_name,
                                   const char* meter_serial) {
  // Entries point into these strings through data(), so texts is fully built before entries is
  // built and is not changed afterwards.
  std::vector<std::string> texts;
  for (int j = 0; j < kCalibrationConstantCount; ++j)
    texts.push_back(kCalibrationConstants[j].name);
  texts.push_back(std::string("Meter Name: ") + meter_name);
  texts.push_back(std::string("Meter Serial: ") + meter_serial);
  std::vector<CalReportEntry> entries;
  for (int j = 0; j < kCalReportEntries; ++j) {
    // Entries past the 41 constants are the two meter texts, which get 0.0 as their value.
    entries.push_back({texts[static_cast<size_t>(j)].data(), j < 41 ? values[j] : 0.0});
  }
  char line[kCalLineSize];
  size_t length = BuildCalibrationLine(entries.data(), 0x1EFEB912, line, sizeof line);
  // The built line must be longer than its two trailing bytes, so that stripping them leaves
  // content.
  EXPECT_GT(length, 2u);
  return std::string(line, length - 2);  // without CR LF, as the server reads it
}

// Parses the line and checks that it is an upload before handing the upload to CheckUpload, so
// each case exercises both parsing and checking.
bool Check(const std::string& line, std::string* reason) {
  Request request = ParseRequest(line);
  EXPECT_EQ(request.kind, RequestKind::kUpload) << line;
  return CheckUpload(request.upload, reason);
}

TEST(CheckUpload, AcceptsWhatTheStationSends) {
  double values[41];
  // Alternates signs, with j=0 giving +nominal and j=1 giving -nominal, so negative values must be
  // accepted too.
  for (int j = 0; j < 41; ++j) values[j] = (j % 2 ? -1.0 : 1.0) * kCalibrationConstants[j].nominal;
  double failed[41];
  // NaN values with empty meter texts match a calibration that produced no readings.
  for (double& v : failed) v = std::nan("");
  const std::string lines[] = {
      StationCalibrationLine(values, "HEWLETT-PACKARD,34401A,0,11-5-2", "3146A12345"),
      StationCalibrationLine(failed, "", ""),  // calibration never reached the meter
      "test 0x000000001efeb912 {Open Morvane : Passed : ;Vs : Error : Vs too low: 4.100; "
      "see log;Report Calibraion : Fatal : Comm Error: (401)}",
      "qtest 0x0000000000000000 {Open Morvane : Passed : ;Serial Number : Fatal : x : y}",
      "qtest 0x0000000000000000 {}",  // a run whose first row left no summary
  };
  for (const std::string& line : lines) {
    std::string reason;
    EXPECT_TRUE(Check(line, &reason)) << line << ": " << reason;
  }
}

// what labels the case in failure output; reason is a text that the refusal reason must contain.
struct Refused {
  const char* what;
  std::string line;
  const char* reason;
};

TEST(CheckUpload, RefusesWhatTheStationNeverSends) {
  double values[41] = {};
  std::string good = StationCalibrationLine(values, "HP", "1");
  // Takes the text between '{' and the closing '}'. For "cal X {a}", '{' is at 6 and the size is
  // 9, so substr(7, 1) gives "a".
  std::string body = good.substr(good.find('{') + 1, good.size() - good.find('{') - 2);
  std::string head = good.substr(0, good.find('{') + 1);
  std::string first_entries = body.substr(0, body.find(";Meter Name"));
  std::string text_value = body;
  // With all values zero, the first ":0.000000000", which is 12 characters long, is the first
  // constant's value, and a word replaces it.
  text_value.replace(body.find(":0.000000000"), 12, ":twelve");
  std::string renamed = body;
  // The first 15 characters are the first constant's name, "HS 10.0V PSlope"; changing only the
  // case of one letter shows that names must match exactly.
  renamed.replace(0, 15, "HS 10.0V Pslope");
  // Swapping the meter texts puts the serial where entry 42 is checked, so entries are counted
  // from 1.
  std::string swapped_meters = first_entries + ";Meter Serial: 1;Meter Name: HP";
  const Refused cases[] = {
      {"empty cal", "cal 0x0000000000000000 {}", "0 entries"},
      {"one entry", "cal 0x0000000000000000 {HS 10.0V PSlope:1.0}", "1 entries"},
      {"44 entries", head + body + ";Extra:1.0}", "44 entries"},
      {"no meter texts", head + first_entries + "}", "41 entries"},
      {"text for a value", head + text_value + "}", "has no number"},
      {"renamed constant", head + renamed + "}", "entry 1 is not"},
      {"meters swapped", head + swapped_meters + "}", "entry 42 is not"},
      {"half a number",
       head + std::string(body).replace(body.find(":0.000000000"), 12, ":1.") + "}",
       "has no number"},
      {"unknown status", "test 0x0000000000000000 {A : Passed : ;B : Done : x}", "unknown status"},
      {"first row without status", "qtest 0x0000000000000000 {A : Bogus : x}", "row 1"},
      {"no row form", "qtest 0x0000000000000000 {just text}", "row 1"},
      {"empty name", "qtest 0x0000000000000000 { : Passed : x}", "row 1"},
  };
  // Both the refusal and its reason are checked, so a line refused for a different cause still
  // fails the case.
  for (const Refused& c : cases) {
    std::string reason;
    EXPECT_FALSE(Check(c.line, &reason)) << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
  }
}

}  // namespace
}  // namespace provar::testserver
