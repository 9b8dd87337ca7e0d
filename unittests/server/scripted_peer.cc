#include "unittests/server/scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace provar::testing {
namespace {

constexpr int kPeerPatienceMs = 5000;

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// One request line, or what came before the station went quiet or closed.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (WaitReadable(fd, kPeerPatienceMs) && ::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<ScriptedReply> script) : script_(std::move(script)) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  station_fd_ = fds[0];
  thread_ = std::thread([this, fd = fds[1]] { Serve(fd); });
}

ScriptedPeer::ScriptedPeer(int listen_fd, std::vector<ScriptedReply> script)
    : script_(std::move(script)), listen_fd_(listen_fd) {
  thread_ = std::thread([this] {
    if (!WaitReadable(listen_fd_, kPeerPatienceMs)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  });
}

ScriptedPeer::~ScriptedPeer() {
  if (thread_.joinable()) thread_.join();
  if (station_fd_ >= 0) ::close(station_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int ScriptedPeer::TakeStationFd() {
  int fd = station_fd_;
  station_fd_ = -1;
  return fd;
}

std::vector<std::string> ScriptedPeer::Requests() {
  if (thread_.joinable()) thread_.join();
  return requests_;
}

void ScriptedPeer::Serve(int fd) {
  for (const ScriptedReply& reply : script_) {
    std::string line = ReadLine(fd);
    if (line.empty()) break;
    requests_.push_back(line);
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && reply.gap_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.gap_ms));
      }
      ::send(fd, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL);
    }
    if (reply.close_after) break;
  }
  // Silent replies (no pieces) keep the line open until the station gives up or closes.
  if (!script_.empty() && script_.back().pieces.empty() && !script_.back().close_after) {
    char c;
    while (WaitReadable(fd, kPeerPatienceMs) && ::recv(fd, &c, 1, 0) == 1) {
    }
  }
  ::close(fd);
}

}  // namespace provar::testing
