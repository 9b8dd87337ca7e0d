// The listening form of the scripted peer: Linux only (the station never listens, so the platform
// has no listening sockets; Linux tests use the system's directly).
#include <sys/socket.h>

#include "unittests/server/scripted_peer.h"

namespace provar::testing {

ScriptedPeer::ScriptedPeer(int listen_fd, std::vector<ScriptedReply> script)
    : script_(std::move(script)), listen_fd_(listen_fd) {
  thread_ = std::thread([this] {
    if (!PeerWaitReadable(listen_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  });
}

}  // namespace provar::testing
