// Sockets: the socket library's start and release (Windows Sockets 2.2 on Windows; nothing to
// start on Linux, where these keep the program's calling order), and the IPv4 TCP client
// connections the station and the device library make. Error codes are the system's own
// (Windows Sockets codes, errno).
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar::sockets {

// Starts the socket library; returns 0 and the version obtained (major in the low byte,
// minor in the high byte, 2.2 is 0x0202), or the library's error code.
int Startup(unsigned short requested_version, unsigned short* obtained_version);

// Releases the socket library once for every Startup that succeeded (the rest of the program
// ends with one call); safe to call when it was never started.
int Cleanup();

// Last socket error of the calling thread.
int LastError();

// A connection's handle (a Windows SOCKET, a Linux descriptor), as an integer.
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Error codes that callers tell apart.
int TimedOutError();         // a connection or a blocking exchange ran out of time
int InvalidArgumentError();  // for example an address that is no dotted quad

// Reads a dotted quad ("192.168.1.10") into an address in network byte order. False for
// anything else (host names, missing or extra parts, values above 255).
bool ParseIpv4(const char* text, uint32_t* address);

// Opens an IPv4 TCP stream socket, not inherited by programs this one starts. kNoSocket and
// *error (may be null) when it cannot.
SocketHandle OpenTcp(int* error);

// Connects to address (network byte order) and port within timeout_ms of real time. Returns 0
// or the error code (TimedOutError() when the time ran out). The socket blocks afterwards.
int ConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, int timeout_ms);

// Blocking mode of the socket's sends and receives. False when it cannot be set.
bool SetBlocking(SocketHandle socket, bool blocking);

// Time-outs of blocking receives and sends in real milliseconds (at least 1). False on failure.
bool SetReceiveTimeout(SocketHandle socket, int timeout_ms);
bool SetSendTimeout(SocketHandle socket, int timeout_ms);

// Sends each request at once rather than waiting to join it with the next (TCP_NODELAY).
void SetNoDelay(SocketHandle socket);

enum class Direction { kReceive, kSend };
// Waits up to timeout_ms of real time (0: a look only) until the socket can receive (or the
// peer closed, or it failed) or can send. 1 ready, 0 time-out, -1 failure (*error, may be null).
int Wait(SocketHandle socket, Direction direction, int timeout_ms, int* error);

// Sends up to size bytes; never raises a signal when the peer has gone. Returns the bytes sent,
// or -1 and *error (a non-blocking socket that cannot take more: IsWouldBlock(*error)).
int64_t Send(SocketHandle socket, const void* data, size_t size, int* error);

// Receives up to capacity bytes. Returns the bytes received, 0 when the peer closed the
// connection, or -1 and *error (IsWouldBlock(*error) when a non-blocking socket has nothing, or
// a blocking receive ran out of its time-out).
int64_t Receive(SocketHandle socket, void* buffer, size_t capacity, int* error);

// True for the codes that mean "nothing yet": a non-blocking call that would have waited, or a
// blocking one that reached its time-out.
bool IsWouldBlock(int error);

// True once the peer has closed the connection or it failed; bytes waiting to be read (a late
// answer) do not count. Never waits.
bool PeerClosed(SocketHandle socket);

// Closes the socket; nothing happens for kNoSocket.
void Close(SocketHandle socket);

// Two connected sockets (a socket pair on Linux, a loopback connection on Windows), for tests
// that play a peer in the same process. False when they cannot be made.
bool MakeConnectedPair(SocketHandle pair[2]);

}  // namespace provar::sockets
