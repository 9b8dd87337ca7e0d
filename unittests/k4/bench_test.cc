// The bench's hosts: the TCP listener in process (framing, interface tag, restarts, dropped
// connections) and the k4-bench program itself (start, serve, stop, state kept).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/host/adu_listener.h"
#include "platform/os/clock.h"
#include "unittests/k4/flash_image_file.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Connects to 127.0.0.1:port; -1 when refused.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes within 5 s; false on close, error or time-out.
bool ReadExact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Sends a request and reads one answer ADU; empty when the connection closed instead.
Bytes Exchange(int fd, const Bytes& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  Bytes answer(6);
  if (!ReadExact(fd, answer.data(), 6)) return {};
  const size_t rest = (size_t{answer[4]} << 8) | answer[5];
  answer.resize(6 + rest);
  if (!ReadExact(fd, answer.data() + 6, rest)) return {};
  return answer;
}

bool ClosedByPeer(int fd) {
  uint8_t byte;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

uint16_t PortOf(const AduListener& listener) {
  std::string endpoint = listener.endpoint();
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

TEST(AduListener, ServesFramesTaggedWithItsInterface) {
  VirtualK4 k4;
  ASSERT_TRUE(k4.device().registers().AddRead(
      65000, 1,
      [](const Access& access, uint16_t, uint16_t* words, size_t) {
        words[0] = static_cast<uint16_t>(access.interface);
        return Status::Ok();
      },
      "test"));
  AduListener listener(k4.device(), Interface::kEthernet);
  char error[200] = {};
  ASSERT_TRUE(listener.Start("127.0.0.1:0", error, sizeof error)) << error;
  EXPECT_NE(PortOf(listener), 0);
  int fd = Connect(PortOf(listener));
  ASSERT_GE(fd, 0);
  // Two requests in one write, and a request split over two writes, are each answered.
  Bytes first = FeedbackFrame().Read(65000, 1).Build(1);
  Bytes second = FeedbackFrame().Read(60000, 2).Build(2);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  Bytes a1(10), a2(12);
  ASSERT_TRUE(ReadExact(fd, a1.data(), a1.size()));
  ASSERT_TRUE(ReadExact(fd, a2.data(), a2.size()));
  EXPECT_EQ(ParseAnswer(a1).Word(0), static_cast<uint16_t>(Interface::kEthernet));
  EXPECT_EQ(ParseAnswer(a2).transaction, 2);
  EXPECT_EQ(ParseAnswer(a2).U32(0), 0x40800000u);
  ::send(fd, first.data(), 5, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::send(fd, first.data() + 5, first.size() - 5, MSG_NOSIGNAL);
  ASSERT_TRUE(ReadExact(fd, a1.data(), a1.size()));
  EXPECT_TRUE(ParseAnswer(a1).ok());
  // A malformed frame is answered with exception 3 and the connection stays usable.
  Bytes bad = WrapPdu({0x4C, 0x01, 0xEA, 0x60, 0x00});
  EXPECT_EQ(ParseAnswer(Exchange(fd, bad)).exception, 3);
  EXPECT_TRUE(ParseAnswer(Exchange(fd, second)).ok());
  // A frame in a foreign protocol ends the connection.
  Bytes foreign = second;
  foreign[3] = 7;
  EXPECT_TRUE(Exchange(fd, foreign).empty());
  ::close(fd);
  listener.Stop();
  EXPECT_LT(Connect(PortOf(listener)), 0);
}

TEST(AduListener, RestartDropsConnectionsAndRefusesNewOnesWhileDown) {
  VirtualK4 k4;
  AduListener listener(k4.device(), Interface::kUsb);
  char error[200] = {};
  ASSERT_TRUE(listener.Start("127.0.0.1:0", error, sizeof error)) << error;
  const uint16_t port = PortOf(listener);
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // Soft reset: the write is acknowledged, then the connection goes.
  EXPECT_TRUE(ParseAnswer(Exchange(fd, FeedbackFrame().WriteU32(61994, 0).Build())).ok());
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  fd = Connect(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ParseAnswer(Exchange(fd, FeedbackFrame().Read(60000, 2).Build())).ok());

  // A restart with down time: the open connection drops, connects are refused until it is over.
  {
    std::lock_guard<std::mutex> lock(k4.device().mutex());
    k4.device().Restart(10'000);
  }
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  int refused = 0;
  for (int i = 0; i < 100 && refused == 0; ++i) {
    int probe = Connect(port);
    if (probe < 0) {
      refused = 1;
    } else {
      ::close(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(refused, 1);
  clock::AdvanceVirtualMs(10'000);
  fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = Connect(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ParseAnswer(Exchange(fd, FeedbackFrame().Read(60000, 2).Build())).ok());
  ::close(fd);
}

TEST(AduListener, DropFaultClosesTheConnectionInsteadOfOneAnswer) {
  VirtualK4 k4({.faults = {"drop-after=2"}});
  AduListener listener(k4.device(), Interface::kUsb);
  char error[200] = {};
  ASSERT_TRUE(listener.Start("127.0.0.1:0", error, sizeof error)) << error;
  const Bytes request = FeedbackFrame().Read(60000, 2).Build();
  int fd = Connect(PortOf(listener));
  EXPECT_FALSE(Exchange(fd, request).empty());
  EXPECT_FALSE(Exchange(fd, request).empty());
  EXPECT_TRUE(Exchange(fd, request).empty());  // the third goes unanswered, the line drops
  ::close(fd);
  fd = Connect(PortOf(listener));
  EXPECT_FALSE(Exchange(fd, request).empty());  // and the unit carries on
  ::close(fd);
}

TEST(AduListener, BadEndpointsAreRefused) {
  VirtualK4 k4;
  for (const char* endpoint :
       {"localhost:5020", "127.0.0.1", "127.0.0.1:70000", "1.2.3:4", "127.0.0.1:x"}) {
    AduListener listener(k4.device(), Interface::kUsb);
    char error[200] = {};
    EXPECT_FALSE(listener.Start(endpoint, error, sizeof error)) << endpoint;
    EXPECT_NE(error[0], '\0');
  }
}

// k4-bench as a child process with its standard output on a pipe.
class BenchProcess {
 public:
  explicit BenchProcess(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(K4_BENCH_PATH));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(K4_BENCH_PATH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~BenchProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // The next line of standard output (10 s at most).
  std::string Line() {
    std::string line;
    char c;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0 || ::read(out_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  std::string Errors() {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  // Sends the signal and waits (10 s at most) for the exit code; -1 on time-out or a crash.
  int Stop(int signal_number) {
    ::kill(pid_, signal_number);
    return Wait();
  }
  int Wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

uint16_t ListenPort(const std::string& line) {
  const std::string prefix = "LISTEN usb 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(K4Bench, StartsServesStopsAndKeepsItsFlash) {
  std::string state = (std::filesystem::temp_directory_path() / "k4bench-XXXXXX").string();
  ASSERT_NE(mkdtemp(state.data()), nullptr);
  const Bytes name_write =
      FeedbackFrame().WriteBytes(60500, {'M', 'y', '_', 'K', '4', '_', '0', '0', '4', '2'}).Build();
  {
    BenchProcess bench({"--state", state, "--usb", "127.0.0.1:0", "--seed", "7"});
    std::string line = bench.Line();
    const uint16_t port = ListenPort(line);
    ASSERT_NE(port, 0) << line << bench.Errors();
    int a = Connect(port);
    int b = Connect(port);  // two connections at once
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(ParseAnswer(Exchange(a, name_write)).ok());
    Answer id = ParseAnswer(Exchange(b, FeedbackFrame().Read(60000, 2).Read(60010, 2).Build()));
    EXPECT_EQ(id.U32(0), 0x40800000u);
    EXPECT_EQ(id.U32(2), 9u);
    ::close(a);
    ::close(b);
    // Killed outright: what was acknowledged is already on disk.
    EXPECT_EQ(bench.Stop(SIGKILL), -1);
  }
  {
    // Same folder: the name is still there, the model is taken from the folder.
    BenchProcess bench({"--state", state, "--usb", "127.0.0.1:0"});
    const uint16_t port = ListenPort(bench.Line());
    ASSERT_NE(port, 0) << bench.Errors();
    int fd = Connect(port);
    Answer name = ParseAnswer(Exchange(fd, FeedbackFrame().Read(60500, 5).Build()));
    EXPECT_EQ(std::string(name.data.begin(), name.data.end()), "My_K4_0042");
    ::close(fd);
    EXPECT_EQ(bench.Stop(SIGTERM), 0) << bench.Errors();
  }
  {
    BenchProcess bench({"--state", state, "--usb", "127.0.0.1:0"});
    ASSERT_NE(ListenPort(bench.Line()), 0) << bench.Errors();
    EXPECT_EQ(bench.Stop(SIGINT), 0) << bench.Errors();
  }
  {
    BenchProcess bench({"--state", state, "--usb", "127.0.0.1:0", "--profile", "k4"});
    EXPECT_EQ(bench.Wait(), 1);
    EXPECT_NE(bench.Errors().find("k4pro"), std::string::npos);
  }
  {
    BenchProcess bench({"--usb", "127.0.0.1:0", "--fault", "no-such-fault"});
    EXPECT_EQ(bench.Wait(), 1);
    EXPECT_NE(bench.Errors().find("no-such-fault"), std::string::npos);
  }
  std::filesystem::remove_all(state);
}

// k4-bench killed outright while a client programs flash as fast as it can: after a restart,
// every acknowledged request is there, the one in flight is there whole or not at all, and
// nothing after it. Each request programs two pages, so a torn commit would show.
TEST(K4Bench, KilledWhileProgrammingKeepsEveryAcknowledgedChangeWhole) {
  std::string state = (std::filesystem::temp_directory_path() / "k4kill-XXXXXX").string();
  ASSERT_NE(mkdtemp(state.data()), nullptr);
  constexpr uint32_t kFirmwareKey = 0x5D2C8B93;  // firmware image, second family
  // The kill comes after different numbers of acknowledged requests in each round.
  const int kill_after[] = {40, 300, 900};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint32_t first_page = 0x3E0000 + static_cast<uint32_t>(round) * 0x2000;
    const uint32_t second_page = first_page + 0x1000;
    std::atomic<int> acknowledged{0};
    {
      BenchProcess bench({"--state", state, "--usb", "127.0.0.1:0"});
      const uint16_t port = ListenPort(bench.Line());
      ASSERT_NE(port, 0) << bench.Errors();
      const int fd = Connect(port);
      ASSERT_GE(fd, 0);
      std::thread client([&] {
        for (uint32_t k = 0; k < 2000; ++k) {
          auto program = [k](uint32_t page) {
            const uint32_t address = page + 2 * k;
            return Bytes{static_cast<uint8_t>(address >> 24),
                         static_cast<uint8_t>(address >> 16),
                         static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address),
                         0,
                         0};
          };
          const Bytes request = FeedbackFrame()
                                    .WriteU32(61800, kFirmwareKey)
                                    .WriteBytes(61830, program(first_page))
                                    .WriteBytes(61830, program(second_page))
                                    .Build();
          if (!ParseAnswer(Exchange(fd, request)).ok()) return;
          acknowledged = static_cast<int>(k) + 1;
        }
      });
      while (acknowledged < kill_after[round]) std::this_thread::yield();
      EXPECT_EQ(bench.Stop(SIGKILL), -1);
      client.join();
      ::close(fd);
    }
    {
      // A start completes or drops what the kill interrupted; an orderly stop leaves the image.
      BenchProcess bench({"--state", state, "--usb", "127.0.0.1:0"});
      ASSERT_NE(ListenPort(bench.Line()), 0) << bench.Errors();
      EXPECT_EQ(bench.Stop(SIGTERM), 0) << bench.Errors();
    }
    const Bytes first = FlashImageBytes(state, first_page, 4096);
    const Bytes second = FlashImageBytes(state, second_page, 4096);
    ASSERT_EQ(first.size(), 4096u);
    ASSERT_EQ(second.size(), 4096u);
    const int acked = acknowledged;
    ASSERT_LT(acked, 2000) << "the kill came too late to prove anything";
    for (int k = 0; k < 2048; ++k) {
      const bool in_first = first[2 * k] == 0 && first[2 * k + 1] == 0;
      const bool in_second = second[2 * k] == 0 && second[2 * k + 1] == 0;
      ASSERT_EQ(in_first, in_second) << "request " << k << " torn";
      if (k < acked) {
        ASSERT_TRUE(in_first) << "acknowledged request " << k << " lost";
      } else if (k > acked) {
        ASSERT_FALSE(in_first) << "request " << k << " was never sent";
      }
    }
  }
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace provar::k4::testing
