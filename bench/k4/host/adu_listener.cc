#include "bench/k4/host/adu_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/k4/faults.h"
#include "platform/os/text.h"

namespace provar::k4 {
namespace {

constexpr int kPollMs = 50;  // how often idle loops look at the stop flag and the device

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
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void AduListener::Stop() {
  if (!accept_thread_.joinable()) return;
  stopping_ = true;
  const char byte = 1;
  if (::write(wake_pipe_[1], &byte, 1) < 0) {
    // The accept loop also looks at the stop flag on its own every kPollMs.
  }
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
  if (!open) return;
  std::lock_guard<std::mutex> lock(listen_mutex_);
  if (stopping_ || wake_pipe_[1] < 0) return;  // not started, or stopped
  char error[160];
  if (listen_fd_ < 0 && !device_.IsDown()) Bind(error, sizeof error);
  const char byte = 1;
  if (::write(wake_pipe_[1], &byte, 1) < 0) {
    // The accept loop picks the new endpoint up on its next round anyway.
  }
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

void AduListener::AcceptLoop() {
  char error[160];
  while (!stopping_) {
    ReapFinished(false);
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
    if (gated_) {
      char drained[16];
      while (::read(wake_pipe_[0], drained, sizeof drained) > 0) {
      }
    }
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    const nfds_t count = listen_fd >= 0 ? 2 : 1;
    int ready = ::poll(fds, count, kPollMs);
    if (ready <= 0 || stopping_) continue;
    if (count < 2 || !(fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    const uint64_t epoch = device_.epoch();
    const uint64_t generation = gate_generation_;
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw, epoch, generation] { Serve(raw, epoch, generation); });
  }
}

void AduListener::Serve(Connection* connection, uint64_t epoch, uint64_t generation) {
  const int fd = connection->fd;
  std::vector<uint8_t> request(kMaxAduSize);
  std::vector<uint8_t> answer(kMaxAduSize);
  // Fills buf[0..n) from the socket; false on end of stream, error, stop or device restart.
  auto read_exact = [&](uint8_t* buf, size_t n) {
    while (n > 0) {
      if (stopping_ || device_.epoch() != epoch || gate_generation_ != generation) return false;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, kPollMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  while (true) {
    if (!read_exact(request.data(), 6)) break;
    const size_t rest = (size_t{request[4]} << 8) | request[5];
    if (rest == 0) break;  // not even a unit id: nothing sensible to answer
    if (!read_exact(request.data() + 6, rest)) break;
    if (device_.TakeDropFault()) break;
    const size_t length =
        device_.HandleAdu(interface_, request.data(), 6 + rest, answer.data(), answer.size());
    if (length == 0) break;
    if (!SendAll(fd, answer.data(), length)) break;
    if (device_.epoch() != epoch) break;  // restarted by this request: answer sent, then drop
  }
  ::shutdown(fd, SHUT_RDWR);
  connection->finished = true;
}

}  // namespace provar::k4
