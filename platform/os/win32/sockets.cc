/*
 * Wraps Windows Sockets for TCP behind SocketHandle values and plain error numbers. Startup and
 * Cleanup pair the caller's own WSAStartup calls through a counter, while OpenTcp and
 * MakeConnectedPair call EnsureStarted, one start held for the life of the process. ConnectWithin
 * bounds a connect by making the socket non-blocking and waiting in select, then restores blocking
 * mode. Wait and PeerClosed use select the same way to look for readiness or failure.
 */
#include "platform/os/sockets.h"

// winsock2.h before windows.h, which would bring the old Winsock otherwise.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace provar::sockets {
namespace {

SOCKET S(SocketHandle socket) { return static_cast<SOCKET>(socket); }

bool IsOpen(SocketHandle socket) { return socket != kNoSocket; }

// Startups taken through Startup: Cleanup gives back these and no more, so the device library's
// own start (EnsureStarted) outlives the station's release.
std::atomic<int> g_startups{0};

bool SetTimeout(SocketHandle socket, int option, int timeout_ms) {
  // A zero or negative timeout becomes 1 ms, since 0 on these options means waiting without limit.
  const DWORD ms = static_cast<DWORD>(std::max(timeout_ms, 1));
  return ::setsockopt(S(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms),
                      sizeof ms) == 0;
}

// The device library's sockets and the tests' pairs need Windows Sockets whether or not the
// station has started it: one start for the life of the process, never given back.
void EnsureStarted() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

int Startup(unsigned short requested_version, unsigned short* obtained_version) {
  WSADATA data{};
  const int error = ::WSAStartup(requested_version, &data);
  if (error != 0) return error;
  // Counted only after success, so Cleanup never gives back a start that failed.
  ++g_startups;
  if (obtained_version != nullptr) *obtained_version = data.wVersion;
  return 0;
}

int Cleanup() {
  int result = 0;
  // exchange(0) takes the count in one step, so each counted start gets one WSACleanup: after
  // three starts, three calls are made and the last result is returned; with none, 0 is returned.
  for (int left = g_startups.exchange(0); left > 0; --left) result = ::WSACleanup();
  return result;
}

int LastError() { return ::WSAGetLastError(); }

int TimedOutError() { return WSAETIMEDOUT; }

int InvalidArgumentError() { return WSAEINVAL; }

SocketHandle OpenTcp(int* error) {
  EnsureStarted();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    if (error != nullptr) *error = ::WSAGetLastError();
    return kNoSocket;
  }
  // Not inherited by programs this one starts.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

int ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, int timeout_ms) {
  if (!IsOpen(socket)) return WSAENOTSOCK;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = ::htons(port);
  peer.sin_addr.s_addr = address;
  // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so the select below can bound
  // it by timeout_ms.
  if (!SetBlocking(socket, false)) return ::WSAGetLastError();
  int error = 0;
  if (::connect(S(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      // Writable: connected; in the exception set: refused or unreachable.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(S(socket), &writable);
      FD_SET(S(socket), &failed);
      // timeout_ms 2500 becomes 2 s and 500000 µs.
      timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &wait);
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready < 0) {
        error = ::WSAGetLastError();
      } else {
        int so_error = 0;
        int size = sizeof so_error;
        // SO_ERROR carries the outcome of the attempt; if getsockopt itself fails, its own error
        // is kept instead.
        error = ::getsockopt(S(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                             &size) == 0
                    ? so_error
                    : ::WSAGetLastError();
        // A socket in the failed set with no pending error still counts as refused.
        if (error == 0 && FD_ISSET(S(socket), &failed)) error = WSAECONNREFUSED;
      }
    }
  }
  // Blocking mode is restored on every path; a failure here is reported only when the connect
  // succeeded, so an earlier error is never overwritten.
  if (!SetBlocking(socket, true) && error == 0) error = ::WSAGetLastError();
  return error;
}

bool SetBlocking(SocketHandle socket, bool blocking) {
  if (!IsOpen(socket)) return false;
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(S(socket), FIONBIO, &non_blocking) == 0;
}

bool SetReceiveTimeout(SocketHandle socket, int timeout_ms) {
  return IsOpen(socket) && SetTimeout(socket, SO_RCVTIMEO, timeout_ms);
}

bool SetSendTimeout(SocketHandle socket, int timeout_ms) {
  return IsOpen(socket) && SetTimeout(socket, SO_SNDTIMEO, timeout_ms);
}

void SetNoDelay(SocketHandle socket) {
  const BOOL one = TRUE;
  if (IsOpen(socket)) {
    ::setsockopt(S(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
  }
}

int Wait(SocketHandle socket, Direction direction, int timeout_ms, int* error) {
  if (!IsOpen(socket)) {
    if (error) *error = WSAENOTSOCK;
    return -1;
  }
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(S(socket), &set);
  FD_SET(S(socket), &failed);
  const int ms = std::max(timeout_ms, 0);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int ready = direction == Direction::kReceive ? ::select(0, &set, nullptr, &failed, &wait)
                                                     : ::select(0, nullptr, &set, &failed, &wait);
  if (ready > 0) return 1;
  if (ready == 0) return 0;
  if (error) *error = ::WSAGetLastError();
  return -1;
}

int64_t Send(SocketHandle socket, const void* data, size_t size, int* error) {
  // send takes an int length, so a larger size is cut to the int maximum and the returned count
  // shows how much went.
  const int ask = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int n = ::send(S(socket), static_cast<const char*>(data), ask, 0);
  if (n != SOCKET_ERROR) return n;
  if (error) *error = ::WSAGetLastError();
  return -1;
}

int64_t Receive(SocketHandle socket, void* buffer, size_t capacity, int* error) {
  const int ask = capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(capacity);
  const int n = ::recv(S(socket), static_cast<char*>(buffer), ask, 0);
  if (n != SOCKET_ERROR) return n;
  if (error) *error = ::WSAGetLastError();
  return -1;
}

// A time-out set by SetReceiveTimeout or SetSendTimeout ends the call with WSAETIMEDOUT, counted
// here like the non-blocking WSAEWOULDBLOCK.
bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT; }

bool PeerClosed(SocketHandle socket) {
  if (!IsOpen(socket)) return true;
  int error = 0;
  // A zero-time wait only polls: nothing ready means the peer is still there, and a failed wait
  // counts as closed.
  const int ready = Wait(socket, Direction::kReceive, 0, &error);
  if (ready == 0) return false;
  if (ready < 0) return true;
  char byte;
  // MSG_PEEK leaves a waiting byte in the queue; 0 from an orderly close, or an error, means the
  // peer is gone.
  const int got = ::recv(S(socket), &byte, 1, MSG_PEEK);
  return got <= 0;
}

void Close(SocketHandle socket) {
  if (IsOpen(socket)) ::closesocket(S(socket));
}

bool MakeConnectedPair(SocketHandle pair[2]) {
  EnsureStarted();
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int size = sizeof here;
  SocketHandle first = kNoSocket;
  SOCKET second = INVALID_SOCKET;
  // Port 0 on loopback lets the system pick a free port, which getsockname reads back for the
  // connect.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&here), &size) == 0 &&
      ::listen(listener, 1) == 0) {
    first = OpenTcp(nullptr);
    if (first != kNoSocket &&
        ConnectWithin(first, here.sin_addr.s_addr, ::ntohs(here.sin_port), 5000) == 0) {
      second = ::accept(listener, nullptr, nullptr);
    }
  }
  ::closesocket(listener);
  // The listener is closed on every path; on any failure second stays invalid, and Close ignores a
  // first that never opened.
  if (second == INVALID_SOCKET) {
    Close(first);
    return false;
  }
  pair[0] = first;
  pair[1] = static_cast<SocketHandle>(second);
  return true;
}

}  // namespace provar::sockets
