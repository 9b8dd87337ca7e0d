// A Modbus TCP server thread that misbehaves on purpose: each request is answered by a script
// that may answer, stay silent, or close the connection; it can also go away for a while like
// a restarting device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvanem::testing {

enum class Reply { kSend, kSilence, kClose };

struct Response {
  Reply reply = Reply::kSend;
  std::vector<uint8_t> bytes;  // sent as they are
};

using Script = std::function<Response(const std::vector<uint8_t>& request)>;

// A regular answer ADU to a request: its transaction id echoed, MBAP length for the PDU.
std::vector<uint8_t> AnswerAdu(const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& pdu);

class FakeTcpServer {
 public:
  explicit FakeTcpServer(Script script);
  ~FakeTcpServer();
  FakeTcpServer(const FakeTcpServer&) = delete;
  FakeTcpServer& operator=(const FakeTcpServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  void SetScript(Script script);
  // Drops the connection and refuses new ones for down_ms, then listens again on the same port.
  void Restart(int down_ms);

 private:
  void Run();
  bool Listen();

  std::mutex mutex_;
  Script script_;
  std::atomic<uint16_t> port_{0};
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> restart_ms_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace morvanem::testing
