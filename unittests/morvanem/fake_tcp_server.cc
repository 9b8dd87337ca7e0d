/*
 * Runs a scripted Modbus TCP server on a loopback port in its own thread. The constructor binds
 * and listens before starting the thread, so port() is already set when it returns. Run polls the
 * listening socket and the single client, cuts incoming bytes into whole ADUs by their MBAP
 * length, and hands each one to the script under the mutex that SetScript also takes. Restart and
 * the destructor only set atomics that Run checks on each turn of its loop.
 */
#include "unittests/morvanem/fake_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace morvanem::testing {

// Echoes the request's transaction id and unit id, so the request must hold at least 7 bytes; the
// protocol is 0 and the length counts the unit id plus the PDU.
std::vector<uint8_t> AnswerAdu(const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& pdu) {
  const uint8_t header[] = {request[0],
                            request[1],
                            0,
                            0,
                            static_cast<uint8_t>((pdu.size() + 1) >> 8),
                            static_cast<uint8_t>(pdu.size() + 1),
                            request[6]};
  // Copied into a vector sized up front: GCC 12 sees a false out-of-bounds copy
  // (-Warray-bounds) when a short vector grows by insert.
  std::vector<uint8_t> adu(sizeof header + pdu.size());
  std::copy(header, header + sizeof header, adu.begin());
  std::copy(pdu.begin(), pdu.end(), adu.begin() + sizeof header);
  return adu;
}

FakeTcpServer::FakeTcpServer(Script script) : script_(std::move(script)) {
  Listen();
  thread_ = std::thread([this] { Run(); });
}

FakeTcpServer::~FakeTcpServer() {
  stop_ = true;
  thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void FakeTcpServer::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

void FakeTcpServer::Restart(int down_ms) { restart_ms_ = down_ms; }

// port_ is 0 on the first call, so the kernel picks a free port and getsockname records it; later
// calls bind that same port again, which SO_REUSEADDR allows right after the old socket was
// closed.
bool FakeTcpServer::Listen() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 8) != 0) {
    return false;
  }
  socklen_t size = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  return true;
}

void FakeTcpServer::Run() {
  int client = -1;
  std::vector<uint8_t> pending;
  while (!stop_) {
    // exchange(0) consumes the request, so each Restart closes and reopens once; while this thread
    // sleeps nothing listens and connects are refused.
    if (const int down_ms = restart_ms_.exchange(0); down_ms > 0) {
      if (client >= 0) close(client);
      client = -1;
      close(listen_fd_);
      std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
      Listen();
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client, POLLIN, 0}};
    // The 10 ms poll time-out bounds how long a stop or restart waits to be seen; with no client
    // only the listening socket is polled.
    if (poll(fds, client >= 0 ? 2 : 1, 10) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int accepted = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        // One device connection at a time: a new one replaces the old.
        if (client >= 0) close(client);
        client = accepted;
        pending.clear();
        ++connections_;
      }
      continue;
    }
    if (client < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    uint8_t buffer[4096];
    const ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      close(client);
      client = -1;
      continue;
    }
    pending.insert(pending.end(), buffer, buffer + got);
    while (pending.size() >= 6) {
      // The MBAP length counts everything after byte 5, so a length of 12 means an 18-byte ADU; a
      // partial ADU stays in pending until more bytes arrive.
      const size_t total = 6 + static_cast<size_t>(pending[4] << 8 | pending[5]);
      if (pending.size() < total) break;
      std::vector<uint8_t> request(pending.begin(),
                                   pending.begin() + static_cast<std::ptrdiff_t>(total));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
      ++requests_;
      Response response;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        response = script_(request);
      }
      if (response.reply == Reply::kClose) {
        close(client);
        client = -1;
        break;
      }
      if (response.reply == Reply::kSend && !response.bytes.empty()) {
        send(client, response.bytes.data(), response.bytes.size(), MSG_NOSIGNAL);
      }
    }
  }
  if (client >= 0) close(client);
}

}  // namespace morvanem::testing
