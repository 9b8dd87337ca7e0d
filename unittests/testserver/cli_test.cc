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

#include "unittests/testserver/temp_dir.h"

#ifndef PROVAR_SERVER_BINARY
#error "PROVAR_SERVER_BINARY must name the provar-server program"
#endif

namespace provar::testserver {
namespace {

// Starts the program with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Start(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    std::string program = PROVAR_SERVER_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// One line of the child's output (waits at most a few seconds).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string RunProgram(const std::string& args) {
  std::string text;
  FILE* pipe = ::popen((std::string(PROVAR_SERVER_BINARY) + " " + args).c_str(), "r");
  if (pipe == nullptr) return text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  return text;
}

std::string Exchange(int fd, const std::string& line) {
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) == 1) {
    answer.push_back(c);
    if (c == '\n') break;
  }
  return answer;
}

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

  std::string dump = RunProgram("dump --db " + db);
  EXPECT_NE(dump.find("serial\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("mac\t0A5DC3002001\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("upload\t1\tqtest\t000000001efeb912\t00001702\t1\t"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("row\t1\t1\tOpen Morvane\tPassed\t\t\n"), std::string::npos) << dump;

  std::string history = RunProgram("history --db " + db + " --serial 520010002");
  EXPECT_NE(history.find("Serial 520010002 allocated "), std::string::npos) << history;
  EXPECT_NE(history.find("MAC 0A5DC3002001 allocated "), std::string::npos) << history;
  EXPECT_NE(history.find("Upload 1 qtest "), std::string::npos) << history;
  EXPECT_NE(history.find("1. Open Morvane : Passed : "), std::string::npos) << history;
}

}  // namespace
}  // namespace provar::testserver
