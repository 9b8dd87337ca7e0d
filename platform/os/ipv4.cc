#include <cstdint>
#include <cstring>

#include "platform/os/sockets.h"

namespace provar::sockets {

bool ParseIpv4(const char* text, uint32_t* address) {
  if (text == nullptr) return false;
  uint8_t bytes[4] = {};
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    // A leading zero would read as octal to some parsers: refused, as "0" alone is not.
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      if (++digits > 3 || value > 255) return false;
    }
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (*p != 0) return false;
  // Network byte order: the first part first in memory.
  std::memcpy(address, bytes, sizeof bytes);
  return true;
}

}  // namespace provar::sockets
