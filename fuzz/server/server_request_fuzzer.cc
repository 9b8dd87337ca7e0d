// Fuzzes the test server's reading of a request line from a station.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testserver/protocol/request_line.h"
#include "testserver/protocol/upload_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  provar::testserver::Request request = provar::testserver::ParseRequest(line);
  if (request.kind == provar::testserver::RequestKind::kUpload) {
    // A stored upload keeps the whole line it came from.
    if (request.upload.line != line) std::abort();
    size_t text = 0;
    for (const auto& row : request.upload.rows) {
      text += row.name.size() + row.status.size() + row.details.size() + row.value.size();
    }
    if (text > line.size()) std::abort();
    // What the server would store has the station's form.
    std::string reason;
    if (provar::testserver::CheckUpload(request.upload, &reason)) {
      if (request.upload.kind == provar::testserver::UploadKind::kCalibration &&
          request.upload.rows.size() != 43) {
        std::abort();
      }
    } else if (reason.empty()) {
      std::abort();
    }
  }
  return 0;
}
