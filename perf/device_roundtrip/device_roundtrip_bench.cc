// What a feedback round trip costs on top of the network. Over loopback TCP, in rounds that
// alternate so that a change in the machine's load hits every kind alike:
//   - the virtual K4 (device model behind its socket listener, in this process) through the
//     device library: what the station pays per transaction;
//   - a raw socket echo with the same request and answer sizes: the floor loopback TCP sets;
//   - a minimal device through the library: the library's share alone.
// Each in three CPU arrangements: both sides pinned to one CPU (no wake-up latency of an idle
// processor enters either figure: the goal is judged here), the two sides on two CPUs, and the
// same with a busy loop hogging each of the two CPUs.
// And once, the same transaction over the in-memory transport against the virtual K4.
// Prints "device/echo ratio, one CPU: X.XX (goal <= 1.15)": the median over rounds of K4 / echo,
// and the same ratio for the other arrangements beside it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "platform/os/text.h"
#include "src/device/feedback.h"
#include "src/device/register_ops.h"

namespace {

using namespace morvanem;
using provar::perf::EchoRoundTrip;
using provar::perf::NoDelay;
using provar::perf::ReadAll;
using provar::perf::ServeEcho;
using provar::perf::WriteAll;

// Where the two sides of a round trip run.
enum class Arrangement { kOneCpu, kTwoCpus, kTwoCpusBusy };
constexpr Arrangement kArrangements[] = {Arrangement::kOneCpu, Arrangement::kTwoCpus,
                                         Arrangement::kTwoCpusBusy};
const char* ArrangementName(Arrangement a) {
  switch (a) {
    case Arrangement::kOneCpu:
      return "one CPU";
    case Arrangement::kTwoCpus:
      return "two CPUs, idle";
    case Arrangement::kTwoCpusBusy:
      return "two CPUs, busy";
  }
  return "?";
}

// The end of a run's name: its arrangement and round.
std::string RunTail(Arrangement a, int round) {
  char tail[64];
  provar::text::Format(tail, sizeof tail, "/%s/round:%d", ArrangementName(a), round);
  return tail;
}

// The first two CPUs this process may use (-1 when there is only one).
int g_cpu[2] = {0, -1};

void FindCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) g_cpu[found++] = cpu;
  }
}

void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

int ClientCpu() { return g_cpu[0]; }
int ServerCpu(Arrangement a) { return a == Arrangement::kOneCpu ? g_cpu[0] : g_cpu[1]; }

// Threads created in its scope (servers, listeners) run on the server's CPU; the asking thread
// runs on the client's CPU.
class ServerSide {
 public:
  explicit ServerSide(Arrangement a) { PinThisThread(ServerCpu(a)); }
  ~ServerSide() { PinThisThread(ClientCpu()); }
  ServerSide(const ServerSide&) = delete;
  ServerSide& operator=(const ServerSide&) = delete;
};

// A busy loop on each of the two CPUs while it lives (the busy arrangement only).
class CpuHogs {
 public:
  explicit CpuHogs(Arrangement a) {
    if (a != Arrangement::kTwoCpusBusy) return;
    for (int cpu : g_cpu) {
      hogs_.emplace_back([this, cpu] {
        PinThisThread(cpu);
        uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
      });
    }
  }
  ~CpuHogs() {
    stop_ = true;
    for (auto& t : hogs_) t.join();
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> hogs_;
};

// The round trip through library and virtual K4 against the raw echo, both on one CPU.
constexpr double kGoal = 1.15;

// CPU time of the whole process (every thread: both sides of a round trip) while it lives, per
// iteration, as the counter "cpu_ns". On one CPU, with nothing else running, a round trip's real
// time is this; unlike real time, other processes' load does not enter it.
class ProcessCpuCounter {
 public:
  explicit ProcessCpuCounter(benchmark::State& state) : state_(state), started_(Now()) {}
  ~ProcessCpuCounter() {
    if (state_.iterations() == 0) return;
    state_.counters["cpu_ns"] =
        static_cast<double>(Now() - started_) / static_cast<double>(state_.iterations());
  }
  ProcessCpuCounter(const ProcessCpuCounter&) = delete;
  ProcessCpuCounter& operator=(const ProcessCpuCounter&) = delete;

 private:
  static int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  benchmark::State& state_;
  int64_t started_;
};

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
  // Reads requests as they come (one receive brings a whole one, as in the bench's listener)
  // and answers each whole request.
  void ServeFramed(int client) {
    std::vector<uint8_t> request(kMaxAduSize);
    std::vector<uint8_t> answer(kMaxAduSize);
    size_t have = 0;
    for (;;) {
      const ssize_t got = recv(client, request.data() + have, request.size() - have, 0);
      if (got <= 0) return;
      have += static_cast<size_t>(got);
      if (have < 6) continue;
      const size_t length = 6 + Get16(request.data() + 4);
      if (have < length) continue;
      const size_t n = AnswerFeedback(request.data(), length, answer.data(), answer.size());
      if (n == 0 || !WriteAll(client, answer.data(), n)) return;
      have -= length;
      std::memmove(request.data(), request.data() + length, have);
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
  const ProcessCpuCounter cpu(state);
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

void BM_FeedbackK4OverTcp(benchmark::State& state, Arrangement a) {
  std::unique_ptr<K4OnLoopback> served;
  {
    const ServerSide side(a);
    served = std::make_unique<K4OnLoopback>();
  }
  const CpuHogs hogs(a);
  K4OnLoopback& k4 = *served;
  if (!k4.ok()) {
    state.SkipWithError(k4.error());
    return;
  }
  UseEndpoint(k4.endpoint());
  RunTransactions(state);
}

void BM_FeedbackMinimalDeviceOverTcp(benchmark::State& state, Arrangement a) {
  std::unique_ptr<LoopbackServer> served;
  {
    const ServerSide side(a);
    served = std::make_unique<LoopbackServer>(true, 0, 0);
  }
  const CpuHogs hogs(a);
  LoopbackServer& server = *served;
  UseEndpoint("127.0.0.1:" + std::to_string(server.port()));
  RunTransactions(state);
}

void BM_RawEchoSameSize(benchmark::State& state, Arrangement a) {
  std::unique_ptr<LoopbackServer> served;
  {
    const ServerSide side(a);
    served = std::make_unique<LoopbackServer>(false, g_request_bytes, g_answer_bytes);
  }
  const CpuHogs hogs(a);
  LoopbackServer& server = *served;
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
  const ProcessCpuCounter cpu(state);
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
        const auto cpu = run.counters.find("cpu_ns");
        if (cpu != run.counters.end()) cpu_ns_[run.benchmark_name()] = cpu->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Real time per iteration of the run whose name starts with prefix; 0 when it did not run.
  double Ns(const std::string& prefix) const { return Find(ns_, prefix); }
  // The process's CPU time per iteration of that run; 0 when not counted.
  double CpuNs(const std::string& prefix) const { return Find(cpu_ns_, prefix); }

 private:
  static double Find(const std::map<std::string, double>& figures, const std::string& prefix) {
    for (const auto& [name, ns] : figures) {
      if (name.rfind(prefix, 0) == 0) return ns;
    }
    return 0;
  }
  std::map<std::string, double> ns_;
  std::map<std::string, double> cpu_ns_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Takes "--rounds=N" out of the arguments (the rest go to the benchmark library).
int TakeRounds(int* argc, char** argv) {
  int rounds = 5;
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

// The median ratios of one arrangement's rounds; false when nothing was measured.
bool ReportArrangement(const RatioReporter& reporter, Arrangement a, int rounds, double goal) {
  std::vector<double> device_ratios;
  std::vector<double> library_ratios;
  std::vector<double> echo_ns;
  std::vector<double> k4_ns;
  std::vector<double> cpu_ratios;
  for (int r = 1; r <= rounds; ++r) {
    const std::string tail = RunTail(a, r) + "/";
    const double echo_cpu = reporter.CpuNs("BM_RawEchoSameSize" + tail);
    const double k4_cpu = reporter.CpuNs("BM_FeedbackK4OverTcp" + tail);
    if (echo_cpu > 0 && k4_cpu > 0) cpu_ratios.push_back(k4_cpu / echo_cpu);
    const double echo = reporter.Ns("BM_RawEchoSameSize" + tail);
    const double k4 = reporter.Ns("BM_FeedbackK4OverTcp" + tail);
    const double minimal = reporter.Ns("BM_FeedbackMinimalDeviceOverTcp" + tail);
    if (echo <= 0) continue;
    echo_ns.push_back(echo);
    if (k4 > 0) {
      k4_ns.push_back(k4);
      device_ratios.push_back(k4 / echo);
    }
    if (minimal > 0) library_ratios.push_back(minimal / echo);
  }
  const char* name = ArrangementName(a);
  if (device_ratios.empty()) {
    std::printf("%-15s not measured\n", name);
    return false;
  }
  std::printf(
      "%-15s virtual K4 %6.1f us, raw echo %6.1f us, library/echo (minimal device) %.2f, "
      "device/echo ratio %.2f",
      name, Median(k4_ns) / 1000, Median(echo_ns) / 1000,
      library_ratios.empty() ? 0.0 : Median(library_ratios), Median(device_ratios));
  if (goal > 0) std::printf(" (goal <= %.2f)", goal);
  // The hogs' CPU time would be in the busy arrangement's figure.
  if (a != Arrangement::kTwoCpusBusy && !cpu_ratios.empty()) {
    std::printf("; CPU time of both sides, device/echo %.2f", Median(cpu_ratios));
  }
  std::printf("\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = TakeRounds(&argc, argv);
  benchmark::Initialize(&argc, argv);
  FindCpus();
  PinThisThread(ClientCpu());
  if (!MeasureFrameSizes()) return 1;
  std::printf("transaction: %zu request bytes, %zu answer bytes; %d rounds; CPUs %d and %d\n",
              g_request_bytes, g_answer_bytes, rounds, g_cpu[0], g_cpu[1]);
  std::vector<Arrangement> arrangements;
  for (Arrangement a : kArrangements) {
    if (a == Arrangement::kOneCpu || g_cpu[1] >= 0) arrangements.push_back(a);
  }
  for (int r = 1; r <= rounds; ++r) {
    for (Arrangement a : arrangements) {
      const std::string tail = RunTail(a, r);
      benchmark::RegisterBenchmark(("BM_RawEchoSameSize" + tail).c_str(), BM_RawEchoSameSize, a)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_FeedbackK4OverTcp" + tail).c_str(), BM_FeedbackK4OverTcp, a)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_FeedbackMinimalDeviceOverTcp" + tail).c_str(),
                                   BM_FeedbackMinimalDeviceOverTcp, a)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("BM_FeedbackK4InMemory", BM_FeedbackK4InMemory);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nround trips (medians over the rounds; ratios per round, then their median):\n");
  int status = 0;
  for (Arrangement a : arrangements) {
    if (!ReportArrangement(reporter, a, rounds, a == Arrangement::kOneCpu ? kGoal : 0.0)) {
      status = 1;
    }
  }
  const double in_memory = reporter.Ns("BM_FeedbackK4InMemory");
  if (in_memory > 0) std::printf("in-memory round trip: %.2f us\n", in_memory / 1000);
  benchmark::Shutdown();
  return status;
}
