// One open device handle: its transport, its transaction ids, its stream, and the reconnect on
// the next use after the device went away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/morvanem/transport.h"

namespace morvanem {

struct StreamState {
  bool running = false;
  uint16_t scans_per_read = 0;
  uint8_t num_addresses = 0;
  double scan_rate = 0.0;
  // Values of scans received but not yet delivered as part of a whole block.
  std::vector<float> pending;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<Transport> transport);

  // Opens the transport for the first time (one attempt within the time-out).
  int32_t Open();

  // Sends a request ADU (its transaction id is set here) and receives the whole answer ADU into
  // answer(), reconnecting first when the device went away. Returns 0 or a code; the answer is
  // not checked beyond its MBAP framing.
  int32_t Exchange(uint8_t* request, size_t length);

  uint16_t last_transaction_id() const { return transaction_id_; }
  const uint8_t* answer() const { return answer_.data(); }
  size_t answer_length() const { return answer_length_; }

  StreamState& stream() { return stream_; }
  // Calls on one handle are serialized.
  std::mutex& mutex() { return mutex_; }

 private:
  int32_t Reconnect();

  std::unique_ptr<Transport> transport_;
  uint16_t transaction_id_ = 0;
  // The process's write count as of this connection's last exchange (connection.cc).
  uint64_t writes_seen_ = 0;
  std::vector<uint8_t> answer_;
  size_t answer_length_ = 0;
  StreamState stream_;
  std::mutex mutex_;
};

// The table of open handles: 32-bit handles, never 0, not reused while the program runs.
inline constexpr size_t kMaxOpenHandles = 64;

int32_t AddHandle(std::shared_ptr<Connection> connection, int32_t* handle);
std::shared_ptr<Connection> FindHandle(int32_t handle);
bool RemoveHandle(int32_t handle);

}  // namespace morvanem
