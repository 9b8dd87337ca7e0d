// Distinct loopback addresses for servers on the fixed port 5001: test cases run in parallel
// (and next to other builds' tests), so each binds its own 127.x.y.z.
#pragma once

#include <string>

namespace provar::testing {

// Binds a listening IPv4 socket on a free loopback address at `port`; returns the socket
// (-1 on failure) and the address in *address.
int ListenOnFreeLoopback(unsigned short port, std::string* address);

// Picks a loopback address where `port` is free right now (the probe socket is closed again).
std::string FreeLoopbackAddress(unsigned short port);

}  // namespace provar::testing
