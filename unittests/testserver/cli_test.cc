// The provar-server program itself: serve on a free port, stop on SIGTERM, query the store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "unittests/testserver/server_process.h"
#include "unittests/testserver/temp_dir.h"

namespace provar::testserver {
namespace {

TEST(ProvarServerProgram, ServesOnAFreePortStopsOnSigtermAndDumps) {
  TempDir dir;
  std::string db = dir.File("cli.db");
  Child server = Start({"serve", "--db", db, "--listen", "127.0.0.1", "--port", "0"});
  ASSERT_GT(server.pid, 0);
  std::string listening = ReadLine(server.out);
  ASSERT_EQ(listening.rfind("LISTEN 127.0.0.1:", 0), 0u) << listening;
  int port = std::stoi(listening.substr(17));
  ASSERT_GT(port, 0);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(Exchange(fd, "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"), "200\r\n");
  EXPECT_EQ(Exchange(fd, "serial\r\n"), "200 1EFEB912\r\n");
  EXPECT_EQ(Exchange(fd, "mac\r\n"), "200 0A5DC3002001\r\n");
  EXPECT_EQ(Exchange(fd, "qtest 0x000000001efeb912 {Open Morvane : Passed : }\r\n"), "200\r\n");

  // Stops with the connection still open.
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(ReadLine(server.out), "STOPPED");
  int status = 0;
  ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fd);
  ::close(server.out);

  std::string dump = RunProgram("dump --db " + db).out;
  EXPECT_NE(dump.find("serial\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("mac\t0A5DC3002001\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("upload\t1\tqtest\t000000001efeb912\t00001702\t1\t"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("row\t1\t1\tOpen Morvane\tPassed\t\t\n"), std::string::npos) << dump;

  std::string history = RunProgram("history --db " + db + " --serial 520010002").out;
  EXPECT_NE(history.find("Serial 520010002 allocated "), std::string::npos) << history;
  EXPECT_NE(history.find("MAC 0A5DC3002001 allocated "), std::string::npos) << history;
  EXPECT_NE(history.find("Upload 1 qtest "), std::string::npos) << history;
  EXPECT_NE(history.find("1. Open Morvane : Passed : "), std::string::npos) << history;
}

}  // namespace
}  // namespace provar::testserver
