// provar-server started as a child process by the tests of the program itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef PROVAR_SERVER_BINARY
#error "PROVAR_SERVER_BINARY must name the provar-server program"
#endif

namespace provar::testserver {

// A running program with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

inline Child Start(const std::vector<std::string>& args) {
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
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// What one run of the program printed, and how it ended.
struct Finished {
  std::string out;
  int exit_code = -1;
};

// Runs the program to its end (`args` go through the shell: quote what needs it).
inline Finished RunProgram(const std::string& args) {
  Finished result;
  FILE* pipe = ::popen((std::string(PROVAR_SERVER_BINARY) + " " + args).c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Sends one request line and reads its answer line.
inline std::string Exchange(int fd, const std::string& line) {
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

}  // namespace provar::testserver
