// What a feedback round trip costs on top of the network. Over loopback TCP, in rounds that
// alternate so that a change in the machine's load hits every kind alike:
//   - the virtual K4 (device model behind its socket listener, in this process) through the
//     device library: what the station pays per transaction;
//   - a raw socket echo with the same request and answer sizes: the floor loopback TCP sets;
//   - a minimal device through the library: the library's share alone.
// And once, the same transaction over the in-memory transport against the virtual K4.
// Prints "device/echo ratio: X.XX (goal <= 1.25)": the median over rounds of K4 / echo.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/host/adu_listener.h"
#include "perf/raw_echo/raw_echo.h"
#include "platform/morvanem/answer_check.h"
#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/morvanem/wire.h"
#include "src/device/feedback.h"
#include "src/device/register_ops.h"

namespace {

using namespace morvanem;
using provar::perf::EchoRoundTrip;
using provar::perf::NoDelay;
using provar::perf::ReadAll;
using provar::perf::ServeEcho;
using provar::perf::WriteAll;

// A typical station transaction: an analog input, the product id and the serial number.
constexpr int kOpCount = 3;
void MakeTransaction(provar::FeedbackOp* ops) {
  provar::MakeReadOp(&ops[0], 0, 2, provar::kTypeF32);
  provar::MakeReadOp(&ops[1], 60000, 2, provar::kTypeF32);
  provar::MakeReadOp(&ops[2], 60028, 2, provar::kTypeI32);
}

// Sizes of that transaction on the wire, measured once through the in-memory transport.
size_t g_request_bytes = 0;
size_t g_answer_bytes = 0;

// Answers a feedback request with zeroed read data of the right size.
size_t AnswerFeedback(const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
  AnswerShape shape;
  if (FeedbackAnswerShape(request, length, capacity, &shape) != BRX_NOERROR) return 0;
  std::memset(answer, 0, kPduOffset + shape.pdu_length);
  PutMbap(answer, Get16(request), request[6], shape.pdu_length);
  answer[kPduOffset] = kFunctionFeedback;
  return kPduOffset + shape.pdu_length;
}

// A loopback server on its own thread, one connection at a time. Framed: answers MBAP-framed
// requests through AnswerFeedback. Echo: reads request_bytes, sends answer_bytes back.
class LoopbackServer {
 public:
  LoopbackServer(bool framed, size_t request_bytes, size_t answer_bytes)
      : framed_(framed), request_bytes_(request_bytes), answer_bytes_(answer_bytes) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 4) != 0) {
      return;
    }
    socklen_t size = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      NoDelay(client);
      if (framed_) {
        ServeFramed(client);
      } else {
        ServeEcho(client, request_bytes_, answer_bytes_);
      }
      close(client);
    }
  }
  void ServeFramed(int client) {
    std::vector<uint8_t> request(kMaxAduSize);
    std::vector<uint8_t> answer(kMaxAduSize);
    while (ReadAll(client, request.data(), 6)) {
      const size_t length = 6 + Get16(request.data() + 4);
      if (!ReadAll(client, request.data() + 6, length - 6)) break;
      const size_t n = AnswerFeedback(request.data(), length, answer.data(), answer.size());
      if (n == 0 || !WriteAll(client, answer.data(), n)) break;
    }
  }

  bool framed_;
  size_t request_bytes_;
  size_t answer_bytes_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The virtual K4 served on a loopback port, as k4-bench serves its USB endpoint.
class K4OnLoopback {
 public:
  K4OnLoopback() {
    provar::k4::DeviceOptions options;
    options.profile = provar::k4::Profile::K4Pro();
    device_ = provar::k4::K4Device::Create(options, error_, sizeof error_);
    if (!device_) return;
    listener_ = std::make_unique<provar::k4::AduListener>(*device_, provar::k4::Interface::kUsb);
    if (!listener_->Start("127.0.0.1:0", error_, sizeof error_)) listener_.reset();
  }
  bool ok() const { return listener_ != nullptr; }
  const char* error() const { return error_; }
  std::string endpoint() const { return listener_->endpoint(); }

 private:
  char error_[256] = {};
  std::unique_ptr<provar::k4::K4Device> device_;
  std::unique_ptr<provar::k4::AduListener> listener_;
};

// Runs the transaction through a USB open of whatever BRX_USB or the in-memory "usb" names.
void RunTransactions(benchmark::State& state) {
  int32_t handle = 0;
  if (BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<provar::FeedbackOp> ops(kOpCount);
  MakeTransaction(ops.data());
  for (auto _ : state) {
    if (provar::FeedbackTransaction(handle, kOpCount, ops.data()) != 0) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  BRX_Close(handle);
}

void UseEndpoint(const std::string& endpoint) {
  DetachAllInMemoryDevices();
  setenv("BRX_USB", endpoint.c_str(), 1);
}

void BM_FeedbackK4OverTcp(benchmark::State& state) {
  K4OnLoopback k4;
  if (!k4.ok()) {
    state.SkipWithError(k4.error());
    return;
  }
  UseEndpoint(k4.endpoint());
  RunTransactions(state);
}

void BM_FeedbackMinimalDeviceOverTcp(benchmark::State& state) {
  LoopbackServer server(true, 0, 0);
  UseEndpoint("127.0.0.1:" + std::to_string(server.port()));
  RunTransactions(state);
}

void BM_RawEchoSameSize(benchmark::State& state) {
  LoopbackServer server(false, g_request_bytes, g_answer_bytes);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    state.SkipWithError("connect failed");
    return;
  }
  NoDelay(fd);
  std::vector<uint8_t> request(g_request_bytes, 0xA5);
  std::vector<uint8_t> answer(g_answer_bytes);
  for (auto _ : state) {
    if (!EchoRoundTrip(fd, request, &answer)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  close(fd);
}

void BM_FeedbackK4InMemory(benchmark::State& state) {
  provar::k4::DeviceOptions options;
  options.profile = provar::k4::Profile::K4Pro();
  char error[256] = {};
  auto device = provar::k4::K4Device::Create(options, error, sizeof error);
  if (!device) {
    state.SkipWithError(error);
    return;
  }
  provar::k4::K4Device* k4 = device.get();
  AttachInMemoryDevice(
      "usb", [k4](const uint8_t* request, size_t length, uint8_t* answer, size_t capacity) {
        return k4->HandleAdu(provar::k4::Interface::kUsb, request, length, answer, capacity);
      });
  RunTransactions(state);
  DetachAllInMemoryDevices();
}

// The transaction's request and answer sizes, taken from one exchange with the virtual K4.
bool MeasureFrameSizes() {
  provar::k4::DeviceOptions options;
  options.profile = provar::k4::Profile::K4Pro();
  char error[256] = {};
  auto device = provar::k4::K4Device::Create(options, error, sizeof error);
  if (!device) {
    std::fprintf(stderr, "virtual K4 not built: %s\n", error);
    return false;
  }
  provar::k4::K4Device* k4 = device.get();
  AttachInMemoryDevice("usb", [k4](const uint8_t* request, size_t length, uint8_t* answer,
                                   size_t capacity) {
    const size_t n = k4->HandleAdu(provar::k4::Interface::kUsb, request, length, answer, capacity);
    g_request_bytes = length;
    g_answer_bytes = n;
    return n;
  });
  int32_t handle = 0;
  std::vector<provar::FeedbackOp> ops(kOpCount);
  MakeTransaction(ops.data());
  const bool ok = BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle) == 0 &&
                  provar::FeedbackTransaction(handle, kOpCount, ops.data()) == 0;
  if (handle != 0) BRX_Close(handle);
  DetachAllInMemoryDevices();
  if (!ok || g_request_bytes == 0 || g_answer_bytes == 0) {
    std::fprintf(stderr, "the transaction failed against the virtual K4\n");
    return false;
  }
  return true;
}

// Keeps each run's real time per iteration, by name, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        ns_[run.benchmark_name()] =
            run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Time per iteration of the run whose name starts with prefix; 0 when it did not run.
  double Ns(const std::string& prefix) const {
    for (const auto& [name, ns] : ns_) {
      if (name.rfind(prefix, 0) == 0) return ns;
    }
    return 0;
  }

 private:
  std::map<std::string, double> ns_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Takes "--rounds=N" out of the arguments (the rest go to the benchmark library).
int TakeRounds(int* argc, char** argv) {
  int rounds = 9;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::clamp(std::atoi(argv[i] + 9), 1, 50);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = TakeRounds(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (!MeasureFrameSizes()) return 1;
  std::printf("transaction: %zu request bytes, %zu answer bytes; %d rounds\n", g_request_bytes,
              g_answer_bytes, rounds);
  for (int r = 1; r <= rounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    benchmark::RegisterBenchmark(("BM_RawEchoSameSize" + round).c_str(), BM_RawEchoSameSize)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_FeedbackK4OverTcp" + round).c_str(), BM_FeedbackK4OverTcp)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_FeedbackMinimalDeviceOverTcp" + round).c_str(),
                                 BM_FeedbackMinimalDeviceOverTcp)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_FeedbackK4InMemory", BM_FeedbackK4InMemory);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::vector<double> device_ratios;
  std::vector<double> library_ratios;
  std::vector<double> echo_ns;
  std::vector<double> k4_ns;
  for (int r = 1; r <= rounds; ++r) {
    const std::string round = "/round:" + std::to_string(r) + "/";
    const double echo = reporter.Ns("BM_RawEchoSameSize" + round);
    const double k4 = reporter.Ns("BM_FeedbackK4OverTcp" + round);
    const double minimal = reporter.Ns("BM_FeedbackMinimalDeviceOverTcp" + round);
    if (echo <= 0) continue;
    echo_ns.push_back(echo);
    if (k4 > 0) {
      k4_ns.push_back(k4);
      device_ratios.push_back(k4 / echo);
    }
    if (minimal > 0) library_ratios.push_back(minimal / echo);
  }
  int status = 0;
  if (device_ratios.empty()) {
    std::printf("device/echo ratio: not measured\n");
    status = 1;
  } else {
    std::printf("round trip: virtual K4 %.1f us, raw echo %.1f us (medians)\n",
                Median(k4_ns) / 1000, Median(echo_ns) / 1000);
    if (!library_ratios.empty()) {
      std::printf("library/echo ratio (minimal device): %.2f\n", Median(library_ratios));
    }
    std::printf("device/echo ratio: %.2f (goal <= 1.25)\n", Median(device_ratios));
  }
  const double in_memory = reporter.Ns("BM_FeedbackK4InMemory");
  if (in_memory > 0) std::printf("in-memory round trip: %.2f us\n", in_memory / 1000);
  benchmark::Shutdown();
  return status;
}
