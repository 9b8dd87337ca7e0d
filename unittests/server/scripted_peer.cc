#include "unittests/server/scripted_peer.h"

#include <chrono>

namespace provar::testing {
namespace {

constexpr int kPeerPatienceMs = 5000;

// Appends what has arrived to *pending; false once the station went quiet or closed.
bool ReceiveSome(sockets::SocketHandle socket, std::string* pending) {
  char buf[4096];
  int error = 0;
  if (!PeerWaitReadable(socket)) return false;
  const int64_t n = sockets::Receive(socket, buf, sizeof buf, &error);
  if (n <= 0) return false;
  pending->append(buf, static_cast<size_t>(n));
  return true;
}

// One request line, or what came before the station went quiet or closed. Read in pieces, not
// byte by byte: under Wine every socket call is a round trip to its server, and a long upload
// read a byte at a time would outlast the station's answer deadline.
std::string ReadLine(sockets::SocketHandle socket, std::string* pending) {
  size_t end;
  while ((end = pending->find('\n')) == std::string::npos) {
    if (!ReceiveSome(socket, pending)) {
      std::string rest;
      rest.swap(*pending);
      return rest;
    }
  }
  std::string line = pending->substr(0, end + 1);
  pending->erase(0, end + 1);
  return line;
}

}  // namespace

bool PeerWaitReadable(sockets::SocketHandle socket) {
  int error = 0;
  return sockets::Wait(socket, sockets::Direction::kReceive, kPeerPatienceMs, &error) == 1;
}

ScriptedPeer::ScriptedPeer(std::vector<ScriptedReply> script) : script_(std::move(script)) {
  sockets::SocketHandle pair[2];
  if (!sockets::MakeConnectedPair(pair)) return;
  station_ = pair[0];
  thread_ = std::thread([this, peer = pair[1]] { Serve(peer); });
}

ScriptedPeer::~ScriptedPeer() {
  if (thread_.joinable()) thread_.join();
  sockets::Close(station_);
  if (listen_fd_ >= 0) sockets::Close(listen_fd_);
}

sockets::SocketHandle ScriptedPeer::TakeStationFd() {
  const sockets::SocketHandle socket = station_;
  station_ = sockets::kNoSocket;
  return socket;
}

std::vector<std::string> ScriptedPeer::Requests() {
  if (thread_.joinable()) thread_.join();
  return requests_;
}

void ScriptedPeer::Serve(sockets::SocketHandle socket) {
  std::string pending;
  for (const ScriptedReply& reply : script_) {
    std::string line = ReadLine(socket, &pending);
    if (line.empty()) break;
    requests_.push_back(line);
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && reply.gap_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.gap_ms));
      }
      int error = 0;
      sockets::Send(socket, reply.pieces[i].data(), reply.pieces[i].size(), &error);
    }
    if (reply.close_after) break;
  }
  // Silent replies (no pieces) keep the line open until the station gives up or closes.
  if (!script_.empty() && script_.back().pieces.empty() && !script_.back().close_after) {
    while (ReceiveSome(socket, &pending)) pending.clear();
  }
  sockets::Close(socket);
}

}  // namespace provar::testing
