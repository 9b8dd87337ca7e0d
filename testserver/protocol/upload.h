// What an upload carries once parsed: the device it names and its rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace provar::testserver {

enum class UploadKind { kTest, kQuickTest, kCalibration };

// The request word of an upload kind ("test", "qtest", "cal").
const char* UploadWord(UploadKind kind);

// A result row ("name : status : details") or a calibration entry ("name:value").
struct UploadRow {
  std::string name;
  std::string status;   // result rows only
  std::string details;  // result rows only
  std::string value;    // calibration entries only
};

struct Upload {
  UploadKind kind = UploadKind::kTest;
  uint64_t device = 0;  // the identifier in the line (the device's serial number)
  std::vector<UploadRow> rows;
  std::string line;  // the request line as received, without its line end
};

}  // namespace provar::testserver
