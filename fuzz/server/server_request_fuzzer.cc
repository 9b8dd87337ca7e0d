// Fuzzes the test server's reading of a request line from a station.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "testserver/request_line.h"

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
  }
  return 0;
}
