/*
 * Exercises ServerLink::OpenSession, and the requests that follow it, against a scripted server
 * listening on a loopback address at kServerPort. The Session fixture publishes that address
 * through PROVAR_SERVER_ADDRESS and sets process-wide timeouts before each test. TearDown puts
 * back the default ServerTimeouts. A test hands the listener to a ScriptedPeer, which answers with
 * its scripted replies in order and records the request lines it received. The checks cover the
 * login line, the status and operator note for a refused or silent login, an unreachable or
 * invalid address, and a connect held to the connect timeout.
 */
#include "src/server/server_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/operator_notes.h"
#include "unittests/server/loopback_address.h"
#include "unittests/server/scripted_peer.h"

namespace provar {
namespace {

using testing::ScriptedPeer;

constexpr uint64_t kUntouched = 0xDEADBEEF;
// The first value bounds the connect ("waited at most 1000 ms" in the notes). The second bounds
// the wait for a whole answer line ("within 300 ms" in the silent-server note).
constexpr ServerTimeouts kShortTimeouts{1000, 300};

// OpenSession against a loopback server on the fixed port.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binds the fixed server port on a free loopback address and puts the address text in
    // address_. A negative fd ends the test here.
    listen_fd_ = testing::ListenOnFreeLoopback(kServerPort, &address_);
    ASSERT_GE(listen_fd_, 0);
    ::setenv("PROVAR_SERVER_ADDRESS", address_.c_str(), 1);
    // The timeouts are process-wide, so TearDown resets them to the defaults before the next test.
    SetServerTimeouts(kShortTimeouts);
  }
  void TearDown() override {
    ::unsetenv("PROVAR_SERVER_ADDRESS");
    SetServerTimeouts(ServerTimeouts{});
  }
  // Passes ownership of the listener to the caller, usually a ScriptedPeer, and leaves -1 so the
  // fixture no longer holds the fd.
  int TakeListener() {
    int fd = listen_fd_;
    listen_fd_ = -1;
    return fd;
  }

  int listen_fd_ = -1;
  std::string address_;
};

TEST_F(Session, LogsInWithTheStationsLine) {
  // Two replies: the first answers the login line, the second the serial request.
  ScriptedPeer peer(TakeListener(), {{{"200\r\n"}}, {{"200 1F0EB0D2\r\n"}}});
  ServerLink link;
  // ServerAddress gives back the environment value set in SetUp.
  EXPECT_STREQ(ServerAddress(), address_.c_str());
  EXPECT_EQ(link.OpenSession(kProvarK4Login), 0);
  uint64_t serial = 0;
  EXPECT_EQ(link.RequestSerial(&serial), 0);
  EXPECT_EQ(serial, 0x1F0EB0D2u);
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The login line is the first request on the connection; the second is the serial request.
  EXPECT_EQ(requests[0], "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n");
}

TEST_F(Session, RefusedLoginGivesTheStatusAndKeepsTheSocket) {
  // The second 401 answers the mac request, which is still sent after the refused login.
  ScriptedPeer peer(TakeListener(), {{{"401\r\n"}}, {{"401\r\n"}}});
  ServerLink link;
  notes::Clear();
  EXPECT_EQ(link.OpenSession(kProvarK4Login), 401);
  // The operator learns where and what was refused, never the login line's password.
  EXPECT_EQ(notes::All(), std::vector<std::string>{"test server " + address_ +
                                                   ":5001: request \"ID\" failed (401): "
                                                   "answered status 401"});
  EXPECT_TRUE(link.has_socket());
  uint64_t mac = kUntouched;
  EXPECT_EQ(link.RequestMac(&mac), 401);  // still sent on the refused connection
  EXPECT_EQ(mac, kUntouched);
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST_F(Session, SilentServerEndsTheLoginWithAnError) {
  ScriptedPeer peer(TakeListener(), {{{}}});
  ServerLink link;
  notes::Clear();
  // No reply is scripted, so the 300 ms answer wait ends the login. Unlike a refused login, this
  // drops the socket.
  EXPECT_EQ(link.OpenSession(kProvarK4Login), kServerNoAnswer);
  EXPECT_FALSE(link.has_socket());
  EXPECT_EQ(notes::All(), std::vector<std::string>{"test server " + address_ +
                                                   ":5001: request \"ID\" failed (9002): no "
                                                   "whole answer line within 300 ms"});
}

TEST_F(Session, NoServerGives3AndLaterRequestsFail) {
  ::close(TakeListener());  // nothing listens at the address any more
  ServerLink link;
  notes::Clear();
  // The connect is refused at once; the first note carries the system error and the 1000 ms
  // connect bound.
  EXPECT_EQ(link.OpenSession(kProvarK4Login), kServerNotConnected);
  ASSERT_FALSE(notes::All().empty());
  EXPECT_EQ(notes::All()[0], "test server " + address_ +
                                 ":5001: no connection: Connection refused (waited at most "
                                 "1000 ms)");
  uint64_t serial = kUntouched;
  int32_t later = link.RequestSerial(&serial);
  // Later requests are only required to fail, with the value left as it was.
  EXPECT_NE(later, 0);
  EXPECT_EQ(serial, kUntouched);
}

TEST_F(Session, InvalidAddressGives3) {
  ::setenv("PROVAR_SERVER_ADDRESS", "not an address", 1);
  ServerLink link;
  EXPECT_EQ(link.OpenSession(kProvarK4Login), kServerNotConnected);
}

TEST_F(Session, ConnectTimesOutWhenTheServerNeverAccepts) {
  // A listener whose backlog is full drops further connection attempts: the connect would
  // wait for the system's own limit (minutes) without a time-out of its own.
  int listener = TakeListener();
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServerPort);
  ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
  // Non-blocking sockets let these connects return at once while they queue on the listener.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // With a 300 ms connect bound, the elapsed-time check below leaves ample margin yet stays far
  // below the system's own limit.
  SetServerTimeouts(ServerTimeouts{300, 300});
  ServerLink link;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.OpenSession(kProvarK4Login), kServerNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace provar
