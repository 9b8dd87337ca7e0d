#include "src/server/server_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/sockets.h"
#include "platform/os/text.h"

#ifndef PROVAR_SERVER_ADDRESS
#error "PROVAR_SERVER_ADDRESS must be defined by the build"
#endif

namespace provar {
namespace {

constexpr unsigned short kSocketsVersion = 0x0202;
constexpr size_t kLoginLineSize = 500;
constexpr size_t kAnswerLimit = 499;

std::atomic<int32_t> g_connect_ms{ServerTimeouts{}.connect_ms};
std::atomic<int32_t> g_answer_ms{ServerTimeouts{}.answer_ms};

// Waits for `events` on fd; 1 ready, 0 time-out, -1 error (errno set).
int WaitFor(int fd, short events, int32_t timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Connects with a time-out so an unreachable server cannot stall the station.
bool ConnectWithin(int fd, const char* address, uint16_t port, int32_t timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return false;
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS && WaitFor(fd, POLLOUT, timeout_ms) == 1) {
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  return ok;
}

}  // namespace

void SetServerTimeouts(ServerTimeouts timeouts) {
  g_connect_ms = timeouts.connect_ms;
  g_answer_ms = timeouts.answer_ms;
}

ServerTimeouts GetServerTimeouts() { return ServerTimeouts{g_connect_ms, g_answer_ms}; }

const char* ServerAddress() {
  const char* address = std::getenv("PROVAR_SERVER_ADDRESS");
  return (address != nullptr && address[0] != 0) ? address : PROVAR_SERVER_ADDRESS;
}

ServerLink::ServerLink() : timeouts_(GetServerTimeouts()) {}

ServerLink::~ServerLink() { DropSocket(); }

void ServerLink::DropSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void ServerLink::AttachSocket(int fd) {
  DropSocket();
  socket_ = fd;
}

int32_t ServerLink::OpenSession(StationLogin login) {
  unsigned short obtained = 0;
  if (sockets::Startup(kSocketsVersion, &obtained) != 0) return kServerSocketsUnavailable;
  if (obtained != kSocketsVersion) return kServerSocketsVersion;

  DropSocket();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sockets::LastError();
  socket_ = fd;
  // A failed connection keeps its socket: later requests on it fail at their receive.
  if (!ConnectWithin(fd, ServerAddress(), kServerPort, timeouts_.connect_ms)) {
    return kServerNotConnected;
  }

  char line[kLoginLineSize];
  size_t length = text::Format(line, sizeof line, "ID %s %.02f QRZW:%08X PW:%08X\r\n",
                               login.module_name != nullptr ? login.module_name : "", login.version,
                               login.station_code, login.password);
  ServerResponse response;
  return Transact(line, length, &response);
}

int32_t ServerLink::ReadResponse(ServerResponse* response) {
  if (socket_ < 0) return kServerNotConnected;
  char buf[kAnswerLimit + 1] = {};
  size_t used = 0;
  // A line may arrive in several pieces: read up to its line end (or the limit).
  while (used < kAnswerLimit) {
    int ready = WaitFor(socket_, POLLIN, timeouts_.answer_ms);
    if (ready == 0) {
      DropSocket();
      return kServerNoAnswer;
    }
    ssize_t n = ready < 0 ? -1 : ::recv(socket_, buf + used, kAnswerLimit - used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int32_t error = sockets::LastError();
      DropSocket();
      return error != 0 ? error : kServerClosedConnection;
    }
    if (n == 0) {
      // Closed before the line end: a cut line could deliver a wrong value.
      DropSocket();
      return kServerClosedConnection;
    }
    bool complete = std::memchr(buf + used, '\n', static_cast<size_t>(n)) != nullptr;
    used += static_cast<size_t>(n);
    if (complete) break;
  }
  ParseResponseLine(buf, used, response);
  return 0;
}

int32_t ServerLink::Transact(const char* line, size_t length, ServerResponse* response) {
  if (socket_ < 0) return kServerNotConnected;
  // The send's result is not judged: a failed send shows at the receive.
  size_t sent = 0;
  while (sent < length) {
    if (WaitFor(socket_, POLLOUT, timeouts_.answer_ms) != 1) break;
    ssize_t n = ::send(socket_, line + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  int32_t result = ReadResponse(response);
  if (result != 0) return result;
  int32_t status = response->status();
  if (status == 200) return kServerOk;
  if (status == 0) return kServerNoStatus;
  return status;
}

}  // namespace provar
