#include "platform/os/sockets.h"

#include <cerrno>
#include <csignal>

namespace provar::sockets {

int Startup(unsigned short requested_version, unsigned short* obtained_version) {
  // A peer closing the connection must give an error code, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (obtained_version != nullptr) *obtained_version = requested_version;
  return 0;
}

int Cleanup() { return 0; }

int LastError() { return errno; }

}  // namespace provar::sockets
