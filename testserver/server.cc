/*
 * Listens on one IPv4 address and serves each accepted connection with ServeSession on a thread of
 * its own. Each thread is tracked as a Worker in a list guarded by mutex_. Listen must succeed
 * before Run. Run polls the listening socket together with a pipe. A byte written by RequestStop
 * ends the loop, and finished workers are joined about once a second. EndAll shuts down every live
 * socket and joins every thread, both when Run returns and again from the destructor.
 */
#include "testserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace provar::testserver {
namespace {

constexpr int kSendTimeoutS = 10;
constexpr int kReapIntervalMs = 1000;

std::string PeerText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

Server::Server(ResultStore* store, ServerOptions options)
    : store_(store), options_(std::move(options)) {
  // If the pipe cannot be made, both ends stay -1 and Listen refuses to start.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

Server::~Server() {
  EndAll();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool Server::Listen(std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.listen_address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options_.listen_address;
    return false;
  }
  if (stop_pipe_[0] < 0) {
    *error = "cannot create the stop pipe";
    return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  socklen_t size = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size);
  // When port 0 was asked for, getsockname reports the port the kernel chose.
  port_ = ntohs(addr.sin_port);
  return true;
}

void Server::RequestStop() {
  if (stop_pipe_[1] >= 0) {
    char byte = 1;
    // The pipe is non-blocking, so this write never waits, even from a signal handler.
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
  }
}

void Server::Run() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    // The timeout lets ReapFinished run even when no connection arrives.
    int ready = ::poll(fds, 2, kReapIntervalMs);
    if (ready < 0 && errno != EINTR) break;
    // Stop is checked before accepting, so no new connection is taken once a stop is asked for.
    if (fds[1].revents != 0) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) Accept();
    ReapFinished();
  }
  EndAll();
}

void Server::Accept() {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval send_timeout{kSendTimeoutS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  std::lock_guard<std::mutex> lock(mutex_);
  // Past the limit the peer gets "503\r\n", sent without waiting, and the socket is closed
  // straight away.
  if (workers_.size() >= options_.max_connections) {
    static constexpr char kBusy[] = "503\r\n";
    ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  // A std::list keeps &worker valid while other workers are added or spliced away.
  Worker& worker = workers_.emplace_back();
  worker.fd = fd;
  worker.thread = std::thread([this, &worker, fd, peer_text = PeerText(peer)] {
    ServeSession(fd, peer_text, store_, options_.session);
    std::lock_guard<std::mutex> done_lock(mutex_);
    // Closed under the lock so EndAll never shuts down a number already reused.
    ::close(fd);
    worker.fd = -1;
    worker.done = true;
  });
}

void Server::ReapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      // Finished workers are moved out under the lock and joined after it is released, so Accept
      // is not held up by the joins.
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void Server::EndAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Worker& worker : workers_) {
      // Shutting a socket down wakes the worker's blocked read, so its session ends.
      if (worker.fd >= 0) ::shutdown(worker.fd, SHUT_RDWR);
    }
  }
  // Workers end on their own once their sockets are shut down.
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.splice(all.end(), workers_);
  }
  for (Worker& worker : all) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace provar::testserver
