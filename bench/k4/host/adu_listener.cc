#include "bench/k4/host/adu_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/k4/faults.h"
#include "platform/os/clock.h"
#include "platform/os/text.h"

namespace provar::k4 {
namespace {

bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ParseEndpoint(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host_text = text.substr(0, colon);
  in_addr address{};
  if (::inet_pton(AF_INET, host_text.c_str(), &address) != 1) return false;
  int64_t value = -1;
  if (!ParseInteger(text.substr(colon + 1), &value) || value < 0 || value > 65535) return false;
  *host = host_text;
  *port = static_cast<uint16_t>(value);
  return true;
}

AduListener::AduListener(K4Device& device, Interface interface)
    : device_(device), interface_(interface) {}

AduListener::~AduListener() { Stop(); }

std::string AduListener::endpoint() const {
  char text[64];
  text::Format(text, sizeof text, "%s:%u", host_.c_str(), port_);
  return text;
}

int AduListener::connections() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  int open = 0;
  for (const auto& c : connections_) open += c->finished ? 0 : 1;
  return open;
}

bool AduListener::Bind(char* error, size_t capacity) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    text::Format(error, capacity, "socket: %s", std::strerror(errno));
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    text::Format(error, capacity, "cannot listen on %s:%u: %s", host_.c_str(), port_,
                 std::strerror(errno));
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  return true;
}

bool AduListener::Start(const std::string& endpoint, char* error, size_t capacity) {
  if (accept_thread_.joinable()) {
    text::Format(error, capacity, "listener already started");
    return false;
  }
  if (!ParseEndpoint(endpoint, &host_, &port_)) {
    text::Format(error, capacity, "bad endpoint \"%.100s\" (expected a.b.c.d:port)",
                 endpoint.c_str());
    return false;
  }
  if (!Bind(error, capacity)) return false;
  if (GateClosed()) {
    // The endpoint was good; it opens when the gate does.
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    text::Format(error, capacity, "pipe: %s", std::strerror(errno));
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  stopping_ = false;
  restart_watch_ = device_.WatchRestarts([this] { Wake(); });
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void AduListener::Wake() {
  const char byte = 1;
  if (::write(wake_pipe_[1], &byte, 1) < 0) {
    // The pipe is full: the accept thread has wake-ups waiting already.
  }
}

void AduListener::Stop() {
  if (!accept_thread_.joinable()) return;
  device_.UnwatchRestarts(restart_watch_);
  stopping_ = true;
  Wake();
  accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  ReapFinished(true);
  std::lock_guard<std::mutex> lock(listen_mutex_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
}

void AduListener::UseGate() { gated_ = true; }

void AduListener::SetGate(bool open, uint64_t generation) {
  gate_generation_ = generation;
  gate_open_ = open;
  std::lock_guard<std::mutex> lock(listen_mutex_);
  if (stopping_ || wake_pipe_[1] < 0) return;  // not started, or stopped
  char error[160];
  if (open && listen_fd_ < 0 && !device_.IsDown()) Bind(error, sizeof error);
  Wake();
}

void AduListener::ReapFinished(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

bool AduListener::Stale(const Connection& connection) const {
  return stopping_ || connection.epoch != device_.epoch() ||
         (gated_ && connection.generation != gate_generation_);
}

void AduListener::DropStaleConnections() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto& c : connections_) {
    if (c->finished || !Stale(*c)) continue;
    // A connection answering a request right now drops itself once the answer is out (a
    // restart is answered before the line drops); an idle one wakes to its shut-down socket.
    if (!c->answering.load()) ::shutdown(c->fd, SHUT_RDWR);
  }
}

int AduListener::IdleWaitMs() const {
  const int64_t down_ms = device_.DownForMs();
  if (down_ms <= 0) return -1;
  // Virtual time moves only when a test moves it: look again shortly.
  if (clock::CurrentMode() == clock::Mode::kVirtual) return 10;
  const double real_ms = std::ceil(static_cast<double>(down_ms) * clock::Scale());
  return static_cast<int>(std::clamp(real_ms, 1.0, 60'000.0));
}

void AduListener::AcceptLoop() {
  char error[160];
  while (!stopping_) {
    ReapFinished(false);
    DropStaleConnections();
    int listen_fd;
    {
      std::lock_guard<std::mutex> lock(listen_mutex_);
      // A device that is down (or a closed interface) takes no connections: the endpoint
      // closes until it is back.
      if (device_.IsDown() || GateClosed()) {
        if (listen_fd_ >= 0) {
          ::close(listen_fd_);
          listen_fd_ = -1;
        }
      } else if (listen_fd_ < 0) {
        Bind(error, sizeof error);  // retried on the next round when the port is not free yet
      }
      listen_fd = listen_fd_;
    }
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    const nfds_t count = listen_fd >= 0 ? 2 : 1;
    // Sleeps until woken, a connect comes, or a restarting device is up again; a port that
    // could not be bound again yet is retried shortly.
    const int sleep_ms = listen_fd < 0 && !device_.IsDown() && !GateClosed() ? 10 : IdleWaitMs();
    const int ready = ::poll(fds, count, sleep_ms);
    if (ready <= 0 || stopping_) continue;
    if (fds[0].revents & POLLIN) {
      char drained[64];
      while (::read(wake_pipe_[0], drained, sizeof drained) > 0) {
      }
    }
    if (count < 2 || !(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->epoch = device_.epoch();
    connection->generation = gate_generation_;
    Connection* raw = connection.get();
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void AduListener::Serve(Connection* connection) {
  const int fd = connection->fd;
  // One receive usually brings a whole request; a request cut into pieces is put together here,
  // and requests sent back to back are answered in order.
  std::vector<uint8_t> buffer(kMaxAduSize);
  std::vector<uint8_t> answer(kMaxAduSize);
  size_t have = 0;
  bool open = true;
  while (open) {
    const ssize_t got = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    size_t used = 0;
    while (open && have - used >= 6) {
      const uint8_t* request = buffer.data() + used;
      const size_t rest = (size_t{request[4]} << 8) | request[5];
      if (rest == 0) {
        open = false;  // not even a unit id: nothing sensible to answer
        break;
      }
      if (have - used < 6 + rest) break;
      connection->answering.store(true);
      // A connection of an earlier power cycle or interface generation gets no answer.
      bool answered = false;
      if (!Stale(*connection) && !device_.TakeDropFault()) {
        const size_t length =
            device_.HandleAdu(interface_, request, 6 + rest, answer.data(), answer.size());
        answered = length != 0 && SendAll(fd, answer.data(), length);
      }
      connection->answering.store(false);
      // Restarted by this request: answer sent, then drop.
      if (!answered || Stale(*connection)) {
        open = false;
        break;
      }
      used += 6 + rest;
    }
    if (used > 0) {
      std::memmove(buffer.data(), buffer.data() + used, have - used);
      have -= used;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  connection->finished = true;
  // The accept thread reaps the connection; wake it so the descriptor closes now.
  Wake();
}

}  // namespace provar::k4
