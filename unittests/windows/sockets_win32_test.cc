// Windows Sockets through the platform: start and release, a connection's sends, receives and
// waits, a refused connection's code, and a closed peer.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <cstring>

#include "platform/os/sockets.h"

namespace provar::sockets {
namespace {

TEST(SocketsWin32, StartupGivesVersion22AndCleanupReleasesWhatWasTaken) {
  unsigned short obtained = 0;
  ASSERT_EQ(Startup(0x0202, &obtained), 0);
  EXPECT_EQ(obtained, 0x0202);
  ASSERT_EQ(Startup(0x0202, &obtained), 0);
  EXPECT_EQ(Cleanup(), 0) << "both starts given back";
  EXPECT_EQ(Cleanup(), 0) << "safe when nothing is left to give back";
  // The device library's own start outlives the station's release: sockets still work.
  SocketHandle pair[2];
  ASSERT_TRUE(MakeConnectedPair(pair));
  Close(pair[0]);
  Close(pair[1]);
}

TEST(SocketsWin32, BytesGoBothWaysWaitsTimeOutAndAClosedPeerIsSeen) {
  SocketHandle pair[2];
  ASSERT_TRUE(MakeConnectedPair(pair));
  int error = 0;
  EXPECT_EQ(Wait(pair[1], Direction::kReceive, 50, &error), 0) << "nothing sent yet";
  EXPECT_FALSE(PeerClosed(pair[1]));
  EXPECT_EQ(Send(pair[0], "200 1A2B\r\n", 10, &error), 10);
  EXPECT_EQ(Wait(pair[1], Direction::kReceive, 1000, &error), 1);
  EXPECT_FALSE(PeerClosed(pair[1])) << "bytes waiting are no close";
  char buf[32] = {};
  EXPECT_EQ(Receive(pair[1], buf, sizeof buf, &error), 10);
  EXPECT_STREQ(buf, "200 1A2B\r\n");

  // A blocking receive with a time-out ends with a "nothing yet" code.
  ASSERT_TRUE(SetReceiveTimeout(pair[1], 50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(pair[1], buf, sizeof buf, &error), -1);
  EXPECT_TRUE(IsWouldBlock(error)) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // And a non-blocking one at once.
  ASSERT_TRUE(SetBlocking(pair[1], false));
  EXPECT_EQ(Receive(pair[1], buf, sizeof buf, &error), -1);
  EXPECT_TRUE(IsWouldBlock(error)) << error;

  Close(pair[0]);
  EXPECT_EQ(Wait(pair[1], Direction::kReceive, 1000, &error), 1);
  EXPECT_TRUE(PeerClosed(pair[1]));
  EXPECT_EQ(Receive(pair[1], buf, sizeof buf, &error), 0);
  Close(pair[1]);
}

TEST(SocketsWin32, ARefusedConnectionGivesTheWindowsSocketsCode) {
  // A port nobody listens on: take one from a listener that is then closed.
  SocketHandle pair[2];
  ASSERT_TRUE(MakeConnectedPair(pair));
  sockaddr_in here{};
  int size = sizeof here;
  ASSERT_EQ(::getsockname(static_cast<SOCKET>(pair[1]), reinterpret_cast<sockaddr*>(&here), &size),
            0);
  Close(pair[0]);
  Close(pair[1]);
  uint32_t loopback = 0;
  ASSERT_TRUE(ParseIpv4("127.0.0.1", &loopback));
  int error = 0;
  SocketHandle socket = OpenTcp(&error);
  ASSERT_NE(socket, kNoSocket) << error;
  EXPECT_EQ(ConnectWithin(socket, loopback, ::ntohs(here.sin_port), 2000), WSAECONNREFUSED);
  Close(socket);
}

TEST(Ipv4, DottedQuadsOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t bytes[4];
  };
  const Case cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"10.4.0.21", true, {10, 4, 0, 21}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"256.1.1.1", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"01.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"localhost", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(ParseIpv4(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::memcmp(&address, c.bytes, 4), 0) << c.text;
    }
  }
}

}  // namespace
}  // namespace provar::sockets
