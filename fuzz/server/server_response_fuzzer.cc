// Fuzzes the station's reading of a server status line: never a read past the bytes received,
// never more than ten slots, and no value in a slot the line did not reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/server/server_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy so that any read past the end is caught.
  std::vector<char> line(data, data + size);
  provar::ServerResponse response;
  provar::ParseResponseLine(line.data(), line.size(), &response);
  if (response.reached < 0 || response.reached > provar::kResponseSlots) std::abort();
  // Slots the line gave no value stay cleared: nothing of an earlier answer can show through.
  for (int i = response.reached; i < provar::kResponseSlots; ++i) {
    if (response.slots[i] != 0) std::abort();
  }
  size_t consumed = 0;
  provar::ParseHexField(line.data(), line.size(), &consumed);
  if (consumed > line.size()) std::abort();
  return 0;
}
