// The floor for a journey's device traffic: N request/answer round trips of given sizes over
// loopback TCP between two processes (as station and bench are), with nothing else in the way.
//   raw_roundtrips --count N --request BYTES --answer BYTES
// prints "RAW count=N request=B answer=B us=U" (U: real microseconds for the N round trips).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "perf/raw_echo/raw_echo.h"

namespace {

using provar::perf::EchoRoundTrip;
using provar::perf::NoDelay;
using provar::perf::ServeEcho;

// The upper bounds for --count and for each byte size. The lower bound of 1 passed to ParseCount
// rejects zero.
constexpr long kMaxCount = 10'000'000;
constexpr long kMaxBytes = 65536;
// These untimed round trips run before the clock starts, so connection setup and first-use costs
// stay out of U.
constexpr int kWarmUp = 200;

// The answering side: one connection, a fixed answer for every fixed-size request.
[[noreturn]] void Serve(int listen_fd, size_t request_bytes, size_t answer_bytes) {
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) _exit(1);
  NoDelay(fd);
  ServeEcho(fd, request_bytes, answer_bytes);
  // The child leaves with _exit so it never returns into main and runs the client's code.
  _exit(0);
}

bool ParseCount(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  // Empty text, trailing characters or a value out of range fail. For example, "12x" leaves end at
  // 'x' and is rejected.
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: raw_roundtrips --count N --request BYTES --answer BYTES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  long request_bytes = 0;
  long answer_bytes = 0;
  // Flags are read in pairs, and a trailing lone flag is left for the argc check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    long* target = std::strcmp(argv[i], "--count") == 0     ? &count
                   : std::strcmp(argv[i], "--request") == 0 ? &request_bytes
                   : std::strcmp(argv[i], "--answer") == 0  ? &answer_bytes
                                                            : nullptr;
    const long high = target == &count ? kMaxCount : kMaxBytes;
    if (target == nullptr || !ParseCount(argv[i + 1], 1, high, target)) return Usage();
  }
  // Exactly three pairs are required. "--count 5 --count 6 --request 8" passes the loop but leaves
  // answer_bytes at 0 and is rejected here.
  if (argc != 7 || count == 0 || request_bytes == 0 || answer_bytes == 0) return Usage();

  const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port lets bind pick a free port, and getsockname writes it back into address
  // for connect.
  socklen_t size = sizeof address;
  if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(listen_fd, 1) ||
      getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size)) {
    std::perror("listen");
    return 1;
  }
  // The fork comes after listen, so the child inherits a socket that is already listening and the
  // parent's connect succeeds whenever it runs.
  const pid_t server = fork();
  if (server < 0) {
    std::perror("fork");
    return 1;
  }
  if (server == 0)
    Serve(listen_fd, static_cast<size_t>(request_bytes), static_cast<size_t>(answer_bytes));
  // The parent drops its copy, so only the child holds the listening socket.
  close(listen_fd);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok) NoDelay(fd);
  std::vector<uint8_t> request(static_cast<size_t>(request_bytes), 0xA5);
  std::vector<uint8_t> answer(static_cast<size_t>(answer_bytes));
  for (int i = 0; ok && i < kWarmUp; ++i) ok = EchoRoundTrip(fd, request, &answer);
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; ok && i < count; ++i) ok = EchoRoundTrip(fd, request, &answer);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (fd >= 0) close(fd);
  int status = 0;
  // Closing fd ends the child's echo loop, but a failed connect leaves the child blocked in
  // accept, so it is killed to let waitpid return.
  if (!ok) kill(server, SIGTERM);
  waitpid(server, &status, 0);
  if (!ok) {
    std::fprintf(stderr, "round trips failed\n");
    return 1;
  }
  // U covers only the timed loop, without warm-up, fork or teardown.
  std::printf("RAW count=%ld request=%ld answer=%ld us=%lld\n", count, request_bytes, answer_bytes,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  return 0;
}
