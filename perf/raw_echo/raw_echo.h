// The raw loopback echo the measurements compare against: fixed-size requests answered by
// fixed-size answers over a TCP socket, with nothing else in the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace provar::perf {

// Reads exactly n bytes; false when the peer closed or the socket failed first.
bool ReadAll(int fd, uint8_t* buffer, size_t n);
// Sends all n bytes; false when the socket failed first.
bool WriteAll(int fd, const uint8_t* buffer, size_t n);
// Small writes leave at once instead of waiting to be coalesced.
void NoDelay(int fd);

// The answering side: reads requests of request_bytes and sends answer_bytes back for each,
// until the peer closes.
void ServeEcho(int fd, size_t request_bytes, size_t answer_bytes);
// The asking side: one request out, an answer of answer->size() bytes back.
bool EchoRoundTrip(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer);

}  // namespace provar::perf
