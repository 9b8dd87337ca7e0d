// Socket transport over the platform's TCP connections. Network time-outs are about the peer's real
// behaviour, so they run on the real steady clock, whatever mode the program's clock is in.
//
// An exchange costs one send and one receive when the answer comes whole: the socket blocks,
// with the exchange's time-out as its receive time-out, so nothing polls before the answer is
// there. A time-out keeps the connection (the device may only be slow); its answer, should it
// still come, is recognised by its transaction id and dropped by the next exchange.
#include <array>
#include <chrono>
#include <cstring>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/transport.h"
#include "platform/morvanem/wire.h"
#include "platform/os/sockets.h"

namespace morvanem {
namespace {

namespace sockets = provar::sockets;
using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Transaction ids of requests that timed out: their answers may still arrive. A few are enough,
// as a device that misses several answers in a row is not waited for much longer.
class AbandonedIds {
 public:
  void Add(uint16_t id) {
    ids_[next_] = id;
    next_ = (next_ + 1) % ids_.size();
    if (count_ < ids_.size()) ++count_;
  }
  // True (and forgets it) when id belongs to an abandoned request.
  bool Take(uint16_t id) {
    for (size_t i = 0; i < count_; ++i) {
      if (ids_[i] != id) continue;
      ids_[i] = ids_[count_ - 1];
      --count_;
      next_ = count_ % ids_.size();
      return true;
    }
    return false;
  }
  void Clear() { count_ = next_ = 0; }

 private:
  std::array<uint16_t, 8> ids_{};
  size_t count_ = 0;
  size_t next_ = 0;
};

class SocketTransport final : public Transport {
 public:
  SocketTransport(uint32_t address, uint16_t port) : address_(address), port_(port) {}
  ~SocketTransport() override { Disconnect(); }

  int32_t Connect(int timeout_ms) override {
    Disconnect();
    const sockets::SocketHandle socket = sockets::OpenTcp(nullptr);
    if (socket == sockets::kNoSocket) return BRX_CONNECTION_LOST;
    // From here on the socket blocks, bounded by its send and receive time-outs.
    if (sockets::ConnectWithin(socket, address_, port_, timeout_ms) != 0) {
      sockets::Close(socket);
      return BRX_CONNECTION_LOST;
    }
    sockets::SetNoDelay(socket);
    socket_ = socket;
    receive_timeout_ms_ = send_timeout_ms_ = -1;
    abandoned_.Clear();
    return BRX_NOERROR;
  }

  bool Alive(bool probe) override {
    if (socket_ == sockets::kNoSocket) return false;
    if (!probe) return true;
    // Bytes waiting are a late answer; the exchange drops them by their id.
    if (!sockets::PeerClosed(socket_)) return true;
    Disconnect();
    return false;
  }

  void Disconnect() override {
    sockets::Close(socket_);
    socket_ = sockets::kNoSocket;
  }

  int32_t Exchange(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity,
                   size_t* answer_length, int timeout_ms,
                   SteadyClock::time_point started) override {
    if (socket_ == sockets::kNoSocket) return BRX_CONNECTION_LOST;
    if (length < kPduOffset || capacity < kPduOffset + 1) return BRX_ANSWER_TOO_LONG;
    const auto deadline = started + std::chrono::milliseconds(timeout_ms);
    if (!SetTimeout(Side::kSend, timeout_ms)) return Fail(BRX_CONNECTION_LOST);
    size_t sent = 0;
    while (sent < length) {
      int error = 0;
      const int64_t n = sockets::Send(socket_, request + sent, length - sent, &error);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      return Fail(n < 0 && sockets::IsWouldBlock(error) ? BRX_TIMEOUT : BRX_CONNECTION_LOST);
    }
    const uint16_t id = Get16(request);
    first_wait_ = true;
    for (;;) {
      const int32_t code = ReceiveAdu(answer, capacity, timeout_ms, deadline);
      if (code == BRX_TIMEOUT) {
        abandoned_.Add(id);
        return code;
      }
      if (code != BRX_NOERROR) return Fail(code);
      const size_t total = 6 + static_cast<size_t>(Get16(answer + 4));
      if (!abandoned_.Take(Get16(answer))) {
        // A whole answer and then more: the stream does not keep to its framing.
        if (have_ > total) return Fail(BRX_BAD_ANSWER_LENGTH);
        have_ = 0;
        *answer_length = total;
        return BRX_NOERROR;
      }
      // The late answer to an abandoned request: bytes after it are the next answer's.
      have_ -= total;
      std::memmove(answer, answer + total, have_);
    }
  }

 private:
  enum class Side { kReceive, kSend };
  // Sets a socket time-out when it differs from the one set (cached per side).
  bool SetTimeout(Side side, int ms) {
    if (ms <= 0) ms = 1;
    int* current = side == Side::kReceive ? &receive_timeout_ms_ : &send_timeout_ms_;
    if (ms == *current) return true;
    const bool set = side == Side::kReceive ? sockets::SetReceiveTimeout(socket_, ms)
                                            : sockets::SetSendTimeout(socket_, ms);
    if (!set) return false;
    *current = ms;
    return true;
  }

  // Receives one whole ADU into buffer, which holds have_ bytes already (left over from a
  // dropped late answer). The first receive takes whatever has arrived, up to capacity: usually
  // the whole answer. Further receives ask only for the rest of the ADU.
  int32_t ReceiveAdu(uint8_t* buffer, size_t capacity, int timeout_ms,
                     SteadyClock::time_point deadline) {
    int32_t code = ReceiveAtLeast(buffer, capacity, 6, timeout_ms, deadline);
    if (code != BRX_NOERROR) return code;
    const size_t total = 6 + static_cast<size_t>(Get16(buffer + 4));
    if (total < kPduOffset + 1) return BRX_BAD_ANSWER_LENGTH;
    if (total > capacity) return BRX_ANSWER_TOO_LONG;
    return ReceiveAtLeast(buffer, total, total, timeout_ms, deadline);
  }

  int32_t ReceiveAtLeast(uint8_t* buffer, size_t capacity, size_t want, int timeout_ms,
                         SteadyClock::time_point deadline) {
    while (have_ < want) {
      // The exchange's first wait is its whole time-out (the socket usually has it set from the
      // last exchange already); later ones only what is left of it.
      const int wait_ms = first_wait_ ? timeout_ms : RemainingMs(deadline);
      first_wait_ = false;
      if (wait_ms <= 0 || !SetTimeout(Side::kReceive, wait_ms)) {
        return have_ == 0 ? BRX_TIMEOUT : BRX_ANSWER_TOO_SHORT;
      }
      int error = 0;
      const int64_t n = sockets::Receive(socket_, buffer + have_, capacity - have_, &error);
      if (n > 0) {
        have_ += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return BRX_CONNECTION_LOST;
      // A receive time-out: the loop looks at what is left of the deadline.
      if (sockets::IsWouldBlock(error)) continue;
      return BRX_CONNECTION_LOST;
    }
    return BRX_NOERROR;
  }

  int32_t Fail(int32_t code) {
    have_ = 0;
    Disconnect();
    return code;
  }

  uint32_t address_;
  uint16_t port_;
  sockets::SocketHandle socket_ = sockets::kNoSocket;
  int receive_timeout_ms_ = -1;
  int send_timeout_ms_ = -1;
  // Bytes of the answer buffer already received and not yet handed out.
  size_t have_ = 0;
  bool first_wait_ = true;
  AbandonedIds abandoned_;
};

}  // namespace

std::unique_ptr<Transport> MakeSocketTransport(uint32_t address, uint16_t port) {
  return std::make_unique<SocketTransport>(address, port);
}

}  // namespace morvanem
