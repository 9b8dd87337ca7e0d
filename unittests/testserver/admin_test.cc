// The store's commands of provar-server (history, dump, backup) and serve's checks of its
// database, on both back ends: the program itself, started as a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testserver/store_open.h"
#include "unittests/testserver/server_process.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

using namespace std::string_literals;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// provar-server serve on a database, on a free port, with one logged-in station connection.
class Serving {
 public:
  explicit Serving(const std::string& db) {
    child_ = Start({"serve", "--db", db, "--listen", "127.0.0.1", "--port", "0"});
    std::string listening = ReadLine(child_.out);
    if (listening.rfind("LISTEN 127.0.0.1:", 0) != 0) {
      ADD_FAILURE() << "did not start: " << listening;
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(listening.substr(17))));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(Ask("ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"), "200\r\n");
  }
  ~Serving() {
    if (fd_ >= 0) ::close(fd_);
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      ::waitpid(child_.pid, nullptr, 0);
    }
    if (child_.out >= 0) ::close(child_.out);
  }
  std::string Ask(const std::string& line) { return Exchange(fd_, line); }

 private:
  Child child_;
  int fd_ = -1;
};

class AdminTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { SKIP_WITHOUT(db_); }
  TestDatabase db_{GetParam()};
};

TEST_P(AdminTest, QueriesOfAMissingDatabaseFailClearlyAndCreateNothing) {
  std::string missing = db_.Missing();
  const char* says = GetParam() == StoreKind::kSqlite ? "no such database file" : "does not exist";
  for (const std::string& command : {"history --serial 520010002 --db "s, "dump --db "s}) {
    Finished run = RunProgram(command + Quoted(missing) + " 2>&1");
    EXPECT_NE(run.exit_code, 0) << command;
    EXPECT_NE(run.out.find(says), std::string::npos) << command << run.out;
  }
  if (GetParam() == StoreKind::kSqlite) {
    Finished backup = RunProgram("backup --db " + Quoted(missing) + " --to " +
                                 Quoted(missing + ".copy") + " 2>&1");
    EXPECT_NE(backup.exit_code, 0);
    EXPECT_NE(backup.out.find(says), std::string::npos) << backup.out;
    EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "created";
    EXPECT_NE(::access((missing + ".copy").c_str(), F_OK), 0) << "created";
  }
}

TEST_P(AdminTest, NulAndControlBytesInAnUploadAreStoredAndDumpedWhole) {
  {
    Serving server(db_.db());
    EXPECT_EQ(server.Ask("qtest 0x000000001efeb912 {Open Morvane : Passed : a\0b\x01\x7f"
                         "c\\}\r\n"s),
              "200\r\n");
  }
  Finished dump = RunProgram("dump --db " + Quoted(db_.db()));
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_NE(dump.out.find("row\t1\t1\tOpen Morvane\tPassed\ta\\x00b\\x01\\x7Fc\\\\\t\n"),
            std::string::npos)
      << dump.out;
  Finished history = RunProgram("history --db " + Quoted(db_.db()) + " --serial 0x1efeb912");
  EXPECT_NE(history.out.find("1. Open Morvane : Passed : a\\x00b\\x01\\x7Fc\\\\\n"),
            std::string::npos)
      << history.out;
}

// Makes a file unwritable also for root (the immutable attribute), and writable again after.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : path_(path) {
    set_ = std::system(("chattr +i " + Quoted(path) + " 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (set_) std::system(("chattr -i " + Quoted(path_)).c_str());
  }
  bool set() const { return set_; }

 private:
  std::string path_;
  bool set_ = false;
};

TEST_P(AdminTest, ServeRefusesADatabaseItCannotWrite) {
  ASSERT_TRUE(db_.Open());  // created and migrated, then made read-only
  std::string read_only_db = db_.db();
  std::unique_ptr<Immutable> immutable;
  if (GetParam() == StoreKind::kSqlite) {
    ASSERT_EQ(::chmod(read_only_db.c_str(), 0444), 0);
    if (::geteuid() == 0) {
      immutable = std::make_unique<Immutable>(read_only_db);
      if (!immutable->set()) GTEST_SKIP() << "root writes any file, and chattr +i is refused here";
    }
  } else {
    std::string role = "provar_reader_" + std::to_string(::getpid());
    ASSERT_TRUE(db_.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                         " LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role));
    size_t user = read_only_db.find("user=");
    ASSERT_NE(user, std::string::npos) << read_only_db;
    size_t end = read_only_db.find('&', user);
    read_only_db.replace(user, end == std::string::npos ? std::string::npos : end - user,
                         "user=" + role);
  }
  Child server = Start({"serve", "--db", read_only_db, "--listen", "127.0.0.1", "--port", "0"});
  EXPECT_EQ(ReadLine(server.out), "") << "it started";
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(server.pid, &status, WNOHANG) == 0; ++i) ::usleep(100000);
  if (::kill(server.pid, 0) == 0 && ::waitpid(server.pid, &status, WNOHANG) == 0) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, &status, 0);
    ADD_FAILURE() << "still serving";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  ::close(server.out);
}

INSTANTIATE_TEST_SUITE_P(BothStores, AdminTest,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         StoreKindName);

TEST(AdminBackup, ACopyTakenWhileServingDumpsLikeTheLiveDatabase) {
  TestDatabase db(StoreKind::kSqlite);
  std::string copy = db.db() + ".backup";
  Serving server(db.db());
  EXPECT_EQ(server.Ask("serial\r\n"), "200 1EFEB912\r\n");
  EXPECT_EQ(server.Ask("mac\r\n"), "200 0A5DC3002001\r\n");
  EXPECT_EQ(server.Ask("qtest 0x000000001efeb912 {Open Morvane : Passed : }\r\n"), "200\r\n");
  // Everything is still in the write-ahead log: a plain file copy would miss it.
  Finished backup = RunProgram("backup --db " + Quoted(db.db()) + " --to " + Quoted(copy));
  EXPECT_EQ(backup.exit_code, 0);
  Finished live = RunProgram("dump --db " + Quoted(db.db()));
  Finished copied = RunProgram("dump --db " + Quoted(copy));
  EXPECT_EQ(copied.exit_code, 0);
  EXPECT_NE(live.out.find("serial\t520010002\t"), std::string::npos) << live.out;
  EXPECT_EQ(copied.out, live.out);

  Finished again = RunProgram("backup --db " + Quoted(db.db()) + " --to " + Quoted(copy) + " 2>&1");
  EXPECT_NE(again.exit_code, 0) << "an existing file is overwritten";
  EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
}

TEST(AdminBackup, APostgresDatabaseIsReferredToItsOwnTools) {
  Finished run = RunProgram("backup --db postgresql://db.example/line --to /nonexistent/x 2>&1");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.out.find("pg_dump"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace provar::testserver
