// What the device library costs on top of the network: one feedback transaction (a flash chunk
// read) over loopback TCP against a minimal device, against a raw socket exchange of the same
// bytes; and the same transaction over the in-memory transport.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/morvanem/answer_check.h"
#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/morvanem/wire.h"
#include "src/device/feedback.h"
#include "src/device/register_ops.h"

namespace {

using namespace morvanem;

// Answers a feedback request with zeroed read data of the right size.
size_t AnswerFeedback(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
  AnswerShape shape;
  if (FeedbackAnswerShape(request, length, capacity, &shape) != BRX_NOERROR) return 0;
  std::memset(answer, 0, kPduOffset + shape.pdu_length);
  PutMbap(answer, Get16(request), request[6], shape.pdu_length);
  answer[kPduOffset] = kFunctionFeedback;
  return kPduOffset + shape.pdu_length;
}

bool ReadAll(int fd, uint8_t* buffer, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = recv(fd, buffer + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* buffer, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    const ssize_t put = send(fd, buffer + sent, n - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A loopback server that answers MBAP-framed requests, one connection at a time.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_fd_, 4);
    socklen_t size = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      NoDelay(client);
      std::vector<uint8_t> request(kMaxAduSize);
      std::vector<uint8_t> answer(kMaxAduSize);
      while (ReadAll(client, request.data(), 6)) {
        const size_t length = 6 + Get16(request.data() + 4);
        if (!ReadAll(client, request.data() + 6, length - 6)) break;
        const size_t n = AnswerFeedback(request.data(), length, answer.data(), answer.size());
        if (n == 0 || !WriteAll(client, answer.data(), n)) break;
      }
      close(client);
    }
  }
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The station's flash chunk read: write the read pointer, read 16 registers.
int32_t ChunkRead(int32_t handle) {
  provar::FeedbackOp ops[2];
  provar::MakeWriteOp(&ops[0], 61810, 2, provar::kTypeI32, 0x3C7000);
  provar::MakeReadOp(&ops[1], 61812, 16, provar::kTypeRaw);
  return provar::FeedbackTransaction(handle, 2, ops);
}

void BM_FeedbackOverTcp(benchmark::State& state) {
  LoopbackServer server;
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  setenv("BRX_USB", endpoint.c_str(), 1);
  DetachAllInMemoryDevices();
  int32_t handle = 0;
  if (BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (ChunkRead(handle) != 0) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  BRX_Close(handle);
}
BENCHMARK(BM_FeedbackOverTcp)->UseRealTime();

void BM_RawSocketExchange(benchmark::State& state) {
  LoopbackServer server;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  NoDelay(fd);
  // The very bytes the transaction above puts on the wire.
  const uint8_t request[] = {0,    1, 0, 0,    0,    14, 0, 0x4C, 1,    0xF1,
                             0x72, 2, 0, 0x3C, 0x70, 0,  0, 0xF1, 0x74, 16};
  uint8_t answer[kPduOffset + 33];
  for (auto _ : state) {
    if (!WriteAll(fd, request, sizeof request) || !ReadAll(fd, answer, sizeof answer)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  close(fd);
}
BENCHMARK(BM_RawSocketExchange)->UseRealTime();

void BM_FeedbackInMemory(benchmark::State& state) {
  AttachInMemoryDevice("usb", AnswerFeedback);
  int32_t handle = 0;
  if (BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (ChunkRead(handle) != 0) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  BRX_Close(handle);
  DetachAllInMemoryDevices();
}
BENCHMARK(BM_FeedbackInMemory);

// Keeps each run's real time per iteration so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.benchmark_name()] =
            run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ns(const std::string& prefix) const {
    for (const auto& [name, ns] : ns_) {
      if (name.rfind(prefix, 0) == 0) return ns;
    }
    return 0;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double library = reporter.Ns("BM_FeedbackOverTcp");
  const double raw = reporter.Ns("BM_RawSocketExchange");
  if (library > 0 && raw > 0) {
    std::printf("feedback over TCP / raw socket exchange: %.2f (%.0f ns vs %.0f ns)\n",
                library / raw, library, raw);
  }
  benchmark::Shutdown();
  return 0;
}
