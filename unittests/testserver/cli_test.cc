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
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "unittests/testserver/server_process.h"
#include "unittests/testserver/temp_dir.h"

namespace provar::testserver {
namespace {

int Connect(int port) {
  // SOCK_CLOEXEC keeps this descriptor out of any child process started later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Starts the real program with --port 0 so it serves on a free port of its own choosing, which it
// reports on its first output line.
TEST(ProvarServerProgram, ServesOnAFreePortStopsOnSigtermAndDumps) {
  TempDir dir;
  std::string db = dir.File("cli.db");
  Child server = Start({"serve", "--db", db, "--listen", "127.0.0.1", "--port", "0"});
  ASSERT_GT(server.pid, 0);
  std::string listening = ReadLine(server.out);
  ASSERT_EQ(listening.rfind("LISTEN 127.0.0.1:", 0), 0u) << listening;
  int port = std::stoi(listening.substr(17));
  ASSERT_GT(port, 0);

  int fd = Connect(port);
  // The ID line must come first; it names station 00001702 and its password, and the server
  // answers 200.
  EXPECT_EQ(Exchange(fd, "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"), "200\r\n");
  // The serial comes back in hex: 0x1EFEB912 is 520010002, the decimal serial the dump and history
  // below look for.
  EXPECT_EQ(Exchange(fd, "serial\r\n"), "200 1EFEB912\r\n");
  EXPECT_EQ(Exchange(fd, "mac\r\n"), "200 0A5DC3002001\r\n");
  // The upload names the device by the serial just given out, so the store links upload 1 to
  // serial 520010002; its body holds one row in the form name : result : text.
  EXPECT_EQ(Exchange(fd, "qtest 0x000000001efeb912 {Open Morvane : Passed : }\r\n"), "200\r\n");

  // Stops with the connection still open.
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  // STOPPED must be printed although the connection is still open; waitpid then reaps the child
  // and requires a normal exit with code 0.
  EXPECT_EQ(ReadLine(server.out), "STOPPED");
  int status = 0;
  ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fd);
  ::close(server.out);

  // The dump reads the same database file after the server has exited; its lines are
  // tab-separated.
  std::string dump = RunProgram("dump --db " + db).out;
  EXPECT_NE(dump.find("serial\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("mac\t0A5DC3002001\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("upload\t1\tqtest\t520010002\t00001702\t1\t"), std::string::npos) << dump;
  // Upload 1, row position 1, name, result and an empty text.
  EXPECT_NE(dump.find("row\t1\t1\tOpen Morvane\tPassed\t\t\n"), std::string::npos) << dump;

  // History is asked for by the decimal serial.
  std::string history = RunProgram("history --db " + db + " --serial 520010002").out;
  EXPECT_NE(history.find("Serial 520010002 allocated "), std::string::npos) << history;
  EXPECT_NE(history.find("MAC 0A5DC3002001 allocated "), std::string::npos) << history;
  EXPECT_NE(history.find("Upload 1 qtest "), std::string::npos) << history;
  EXPECT_NE(history.find("1. Open Morvane : Passed : "), std::string::npos) << history;
}

// A configured station with an argon2id hash, two serials and a MAC range replace the defaults,
// and the log file records each event.
TEST(ProvarServerProgram, ServesTheRangesAndStationsOfItsConfigurationAndLogs) {
  TempDir dir;
  std::string password = dir.File("password");
  std::ofstream(password) << "5E71C3A9\n";
  // hash-password reads the password from standard input through the shell redirection and prints
  // the hash followed by a line end.
  Finished hashed = RunProgram("hash-password < " + password);
  ASSERT_EQ(hashed.exit_code, 0) << hashed.out;
  std::string hash = hashed.out;
  ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  hash.pop_back();  // its line end
  std::string config = dir.File("line2.toml");
  // Both range ends are inclusive, so exactly two serials can be given out: 520200000 and
  // 520200001.
  std::ofstream(config) << "serial_ranges = [ { first = 520200000, last = 520200001 } ]\n"
                           "mac_ranges = [ { first = 0x0A5DC3200000, last = 0x0A5DC32FFFFF } ]\n"
                           "[[station]]\ncode = \"00001702\"\npassword_hash = \""
                        << hash << "\"\n";
  std::string log = dir.File("server.log");
  Child server = Start({"serve", "--db", dir.File("line2.db"), "--config", config, "--log", log,
                        "--listen", "127.0.0.1", "--port", "0"});
  std::string listening = ReadLine(server.out);
  ASSERT_EQ(listening.rfind("LISTEN 127.0.0.1:", 0), 0u) << listening;
  int fd = Connect(std::stoi(listening.substr(17)));
  EXPECT_EQ(Exchange(fd, "ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"), "200\r\n");
  EXPECT_EQ(Exchange(fd, "serial\r\n"), "200 1F019F40\r\n");  // 520200000
  EXPECT_EQ(Exchange(fd, "serial\r\n"), "200 1F019F41\r\n");
  // A third serial request gets 503 once the range is used up, and the connection stays usable for
  // the MAC request that follows.
  EXPECT_EQ(Exchange(fd, "serial\r\n"), "503\r\n") << "the range is used up";
  EXPECT_EQ(Exchange(fd, "mac\r\n"), "200 0A5DC3200000\r\n");
  ::close(fd);
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(ReadLine(server.out), "STOPPED");
  int status = 0;
  ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(server.out);

  // The whole log is read only after the server has exited, so every event has been written.
  std::ifstream file(log);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const char* event : {" 00001702 login-accepted ProvarK4 0.65", " 00001702 serial 520200000",
                            " 00001702 refused serial: every configured range is used up",
                            " 00001702 mac 0A5DC3200000", " serving 127.0.0.1:", " stopped"}) {
    EXPECT_NE(text.find(event), std::string::npos) << event << "\n" << text;
  }
  // Neither the plain password nor its hash may appear anywhere in the log.
  EXPECT_EQ(text.find("5E71C3A9"), std::string::npos) << "a password in the log";
  EXPECT_EQ(text.find(hash), std::string::npos) << "a hash in the log";
}

// One failing invocation: what labels the case in failure output, command is the argument text,
// message is the text expected in the output.
struct Failing {
  const char* what;
  std::string command;
  const char* message;
};

TEST(ProvarServerProgram, EveryCommandFailsWithANonZeroExitAndSaysWhy) {
  TempDir dir;
  std::string overlapping = dir.File("overlap.toml");
  // The second range starts at 520150000, inside the first range (520100000 to 520199999), so the
  // configuration is refused.
  std::ofstream(overlapping) << "serial_ranges = [ { first = 520100000, last = 520199999 }, "
                                "{ first = 520150000, last = 520250000 } ]\n";
  std::string db = dir.File("s.db");
  const Failing cases[] = {
      {"overlapping ranges", "serve --port 0 --db " + db + " --config " + overlapping, "overlap"},
      {"missing configuration", "serve --port 0 --db " + db + " --config " + dir.File("no.toml"),
       "no.toml"},
      {"database in a missing folder", "serve --port 0 --db " + dir.File("no/such/s.db"),
       "cannot serve on the database"},
      {"a password on the command line", "serve --db " + db + " --password 5E71C3A9", "--password"},
      {"log in a missing folder", "serve --port 0 --db " + db + " --log " + dir.File("no/l.log"),
       "cannot open the log"},
      {"hash of nothing", "hash-password < /dev/null", "no password"},
      {"unknown command", "fly", "unknown command \"fly\""},
  };
  for (const Failing& c : cases) {
    // Appending 2>&1 merges standard error into the captured output, so a message on either stream
    // is found.
    Finished run = RunProgram(c.command + " 2>&1");
    const std::string& output = run.out;
    EXPECT_NE(run.exit_code, 0) << c.what;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.what << ": " << output;
    // No LISTEN line shows that the server never began serving.
    EXPECT_EQ(output.find("LISTEN"), std::string::npos) << c.what;
  }
  Finished run = RunProgram("serve --help");
  const std::string& help = run.out;
  EXPECT_EQ(run.exit_code, 0);
  // Searching for "assword" matches both "password" and "Password", so the help text must not
  // mention either.
  EXPECT_EQ(help.find("assword"), std::string::npos) << help;
  EXPECT_NE(help.find("--config"), std::string::npos) << help;
}

}  // namespace
}  // namespace provar::testserver
