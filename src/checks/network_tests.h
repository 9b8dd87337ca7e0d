// The network tests' stream check, exposed for its own tests; WifiTest and EthernetTest are
// declared with the other test functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar {

inline constexpr size_t kStreamMessageSize = 500;

// Streams inputs 0, 1, 2 and 15 for 50 reads of 100 scans at 1000 scans per second and checks
// the DAC loopback levels. Returns 0 (or 203) on success, 1, 2 or 3 for a bad value on address
// 2, 0 or 30, 4 for a library error; always leaves a text in message (kStreamMessageSize bytes).
// The stream is stopped on every way out.
int32_t StreamCheck(int32_t handle, char* message);

}  // namespace provar
