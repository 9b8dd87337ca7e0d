/*
 * Finds a loopback address where a given port can be bound and listened on, trying 127.x.y.z
 * addresses that come from the process id and a process-wide counter. ListenOnFreeLoopback returns
 * the listening socket; FreeLoopbackAddress closes it again and keeps only the address.
 */
#include "unittests/server/loopback_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace provar::testing {

int ListenOnFreeLoopback(unsigned short port, std::string* address) {
  // This counter is shared by all calls, so successive calls try different addresses.
  static std::atomic<unsigned> counter{0};
  // Start from the process id so parallel test processes begin at different addresses.
  unsigned seed = static_cast<unsigned>(::getpid()) * 7919u;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    unsigned n = seed + counter++;
    char text[32];
    std::snprintf(text, sizeof text, "127.%u.%u.%u", 100 + (n >> 16) % 100, (n >> 8) & 0xFF,
                  1 + n % 250);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If the socket cannot be created, the search stops with -1.
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      *address = text;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

std::string FreeLoopbackAddress(unsigned short port) {
  std::string address;
  int fd = ListenOnFreeLoopback(port, &address);
  if (fd >= 0) ::close(fd);
  return address;
}

}  // namespace provar::testing
