// A scripted test server for the station's link: reads each request line and answers it as
// the script says (in pieces, late, not at all, or by closing the connection).
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "platform/os/sockets.h"

namespace provar::testing {

struct ScriptedReply {
  std::vector<std::string> pieces;  // sent one after another
  int gap_ms = 0;                   // real pause before each piece after the first
  bool close_after = false;         // close the connection after the pieces
};

class ScriptedPeer {
 public:
  // Connected pair: the station's end is handed over with TakeStationFd().
  explicit ScriptedPeer(std::vector<ScriptedReply> script);
  // Listening on `listen_fd` (already bound and listening): serves the first connection (Linux
  // only: scripted_listener.cc).
  ScriptedPeer(int listen_fd, std::vector<ScriptedReply> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  sockets::SocketHandle TakeStationFd();
  // Waits for the script to end and gives every request line received (line ends included).
  std::vector<std::string> Requests();

 private:
  void Serve(sockets::SocketHandle socket);

  std::vector<ScriptedReply> script_;
  sockets::SocketHandle station_ = sockets::kNoSocket;
  int listen_fd_ = -1;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Waits up to the peer's patience for a byte from `socket` (tests' peers).
bool PeerWaitReadable(sockets::SocketHandle socket);

}  // namespace provar::testing
