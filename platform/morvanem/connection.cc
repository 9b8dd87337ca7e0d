#include "platform/morvanem/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/exchange_stats.h"
#include "platform/morvanem/options.h"
#include "platform/morvanem/wire.h"
#include "platform/os/clock.h"

namespace morvanem {
namespace {

// A restarting device refuses connections for a while; a few spaced attempts bridge that. How
// long they bridge is physics and scales; but each pause lasts a few real milliseconds at least,
// so that a host that is slow to take its endpoint up again (a busy machine) is still met.
constexpr int kReconnectAttempts = 3;
constexpr uint32_t kReconnectPauseMs = 200;
constexpr double kShortestRealPauseMs = 2.0;

// Adds one exchange to the process's figures (exchange_stats.h) when it leaves scope, when
// they are wanted (a clock reading less per exchange otherwise); an exchange that left no answer
// counts as failed.
class CountedExchange {
 public:
  CountedExchange(size_t request_bytes, const size_t* answer_bytes)
      : request_bytes_(request_bytes),
        answer_bytes_(answer_bytes),
        started_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point started() const { return started_; }
  ~CountedExchange() {
    if (!ExchangeStatsWanted()) return;
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    NoteExchange(request_bytes_, *answer_bytes_, *answer_bytes_ == 0,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }
  CountedExchange(const CountedExchange&) = delete;
  CountedExchange& operator=(const CountedExchange&) = delete;

 private:
  size_t request_bytes_;
  const size_t* answer_bytes_;
  std::chrono::steady_clock::time_point started_;
};

// Counts requests that told a device to do something (a feedback frame with a write block). A
// device drops its connections only when it restarts, and it restarts only when told to (or
// when it fails, which the exchange then reports): so a connection asks the socket whether its
// peer closed only when some handle of this process wrote since its own last exchange. Read
// after read costs no system call beyond the exchange itself.
std::atomic<uint64_t> g_writes{0};

bool WritesToDevice(const uint8_t* request, size_t length) {
  if (length < kPduOffset + 1 || request[kPduOffset] != kFunctionFeedback) return false;
  size_t pos = kPduOffset + 1;
  while (length - pos >= 4) {
    if (request[pos] == 1) return true;
    pos += 4;
  }
  return false;
}

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), answer_(kMaxAduSize) {}

int32_t Connection::Open() { return transport_->Connect(ExchangeTimeoutRealMs()); }

int32_t Connection::Reconnect() {
  NoteReconnect();
  // All attempts together stay within one exchange time-out of real time (a guard).
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ExchangeTimeoutRealMs());
  const uint32_t pause_ms =
      std::max(kReconnectPauseMs,
               static_cast<uint32_t>(std::ceil(kShortestRealPauseMs / provar::clock::Scale())));
  for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
    if (attempt > 0) provar::clock::SleepMs(pause_ms);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    if (transport_->Connect(static_cast<int>(left)) == BRX_NOERROR) return BRX_NOERROR;
  }
  return BRX_CONNECTION_LOST;
}

int32_t Connection::Exchange(uint8_t* request, size_t length) {
  answer_length_ = 0;
  const CountedExchange counted(length, &answer_length_);
  const uint64_t writes = g_writes.load(std::memory_order_relaxed);
  const bool probe = writes != writes_seen_;
  writes_seen_ = writes;
  // Counted after taking the count, so that this connection's next exchange probes too.
  if (WritesToDevice(request, length)) g_writes.fetch_add(1, std::memory_order_relaxed);
  auto started = counted.started();
  if (!transport_->Alive(probe)) {
    // A device that went away loses its stream too.
    stream_ = StreamState{};
    const int32_t code = Reconnect();
    if (code != BRX_NOERROR) return code;
    started = std::chrono::steady_clock::now();  // the exchange's own time-out starts now
  }
  ++transaction_id_;
  Put16(request, transaction_id_);
  size_t received = 0;
  const int32_t code = transport_->Exchange(request, length, answer_.data(), answer_.size(),
                                            &received, ExchangeTimeoutRealMs(), started);
  if (code != BRX_NOERROR) return code;
  answer_length_ = received;
  return BRX_NOERROR;
}

namespace {

struct HandleTable {
  std::mutex mutex;
  std::map<int32_t, std::shared_ptr<Connection>> open;
  int32_t last = 0;
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

int32_t AddHandle(std::shared_ptr<Connection> connection, int32_t* handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.open.size() >= kMaxOpenHandles) return BRX_TOO_MANY_HANDLES;
  do {
    t.last = t.last == INT32_MAX ? 1 : t.last + 1;
  } while (t.open.count(t.last) != 0);
  t.open[t.last] = std::move(connection);
  *handle = t.last;
  return BRX_NOERROR;
}

std::shared_ptr<Connection> FindHandle(int32_t handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.open.find(handle);
  return it == t.open.end() ? nullptr : it->second;
}

bool RemoveHandle(int32_t handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.open.erase(handle) != 0;
}

}  // namespace morvanem
