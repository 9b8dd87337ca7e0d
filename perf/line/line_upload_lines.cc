// Prints the two upload lines of one device cycle as the stations build them (the station's own
// line builders): a test run of 40 rows and a calibration of 43 entries, both for device 0.
// The line benchmark puts each cycle's device into the 16 hex digits after "0x".
#include <cstdio>
#include <string>
#include <vector>

#include "common/calibration_table.h"
#include "src/server/upload_line.h"

int main() {
  constexpr int kRows = 40;
  std::vector<std::string> summaries;
  for (int i = 0; i < kRows; ++i) {
    char text[120];
    std::snprintf(text, sizeof text, "Step %02d Analog input %d : Passed : %.4f V (%.3f..%.3f)",
                  i + 1, i % 8, 2.5 + 0.01 * i, 2.45 + 0.01 * i, 2.55 + 0.01 * i);
    summaries.push_back(text);
  }
  std::vector<const char*> lines;
  for (const std::string& s : summaries) lines.push_back(s.c_str());
  static char test[provar::kResultLineSize];
  if (provar::BuildResultLine("test", lines.data(), kRows, 0, test, sizeof test) == 0) return 1;

  std::vector<std::string> texts;
  for (const provar::CalibrationConstantEntry& constant : provar::kCalibrationConstants) {
    texts.push_back(constant.name);
  }
  texts.push_back("Meter Name: Keysight 34465A");
  texts.push_back("Meter Serial: MY12345678");
  std::vector<provar::CalReportEntry> entries;
  for (size_t i = 0; i < texts.size(); ++i) {
    entries.push_back({texts[i].data(), i < static_cast<size_t>(provar::kCalibrationConstantCount)
                                            ? provar::kCalibrationConstants[i].nominal * 1.0001
                                            : 0.0});
  }
  static char cal[provar::kCalLineSize];
  if (provar::BuildCalibrationLine(entries.data(), 0, cal, sizeof cal) == 0) return 1;
  std::fputs(test, stdout);
  std::fputs(cal, stdout);
  return 0;
}
