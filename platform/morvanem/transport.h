// One way to a device: a socket (USB bridge endpoint or TCP interface) or an in-process device.
// The connection above it does not know which.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace morvanem {

class Transport {
 public:
  virtual ~Transport() = default;

  // Reaches the device within timeout_ms of real time; 0 or a code.
  virtual int32_t Connect(int timeout_ms) = 0;
  // False once the device is known to be gone (peer closed, device detached). Without probe this
  // costs nothing and knows only what earlier exchanges found; with probe it also asks whether
  // the peer closed since (a device drops its connections when it restarts).
  virtual bool Alive(bool probe) = 0;
  virtual void Disconnect() = 0;
  // Sends one request ADU and receives the answer ADU that carries the request's transaction id
  // (as long as its MBAP length says, at most capacity bytes) within timeout_ms of real time from
  // `started` (when the caller began the exchange: the clock is read once per exchange).
  // Late answers to requests that timed out earlier are recognised by their ids and dropped.
  // Returns 0 and *answer_length, or BRX_TIMEOUT, BRX_ANSWER_TOO_SHORT (answer cut off),
  // BRX_BAD_ANSWER_LENGTH, BRX_ANSWER_TOO_LONG, BRX_CONNECTION_LOST.
  virtual int32_t Exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity,
                           size_t* answer_length, int timeout_ms,
                           std::chrono::steady_clock::time_point started) = 0;
};

// A socket transport to an IPv4 address (network byte order) and port.
std::unique_ptr<Transport> MakeSocketTransport(uint32_t address, uint16_t port);

// The in-process device attached under the endpoint name, or null when none is attached.
std::unique_ptr<Transport> MakeInMemoryTransportIfAttached(const std::string& endpoint);

}  // namespace morvanem
