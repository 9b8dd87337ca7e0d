// The store's commands of provar-server (history, dump, backup) and serve's checks of its
// database, on both back ends: the program itself, started as a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "testserver/results/schema.h"
#include "testserver/store/schema.h"
#include "testserver/store/store_open.h"
#include "unittests/testserver/server_process.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

using namespace std::string_literals;

// Single quotes keep a path with spaces or shell characters as one argument in the command lines
// built below, which run through a shell.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// provar-server serve on a database, on a free port, with one logged-in station connection.
class Serving {
 public:
  explicit Serving(const std::string& db) {
    // Port 0 lets the server pick a free port. It announces the port it got as its first line on
    // stdout.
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
    // The constructor expects 200 for the ID line, so every Serving hands over a logged-in
    // connection.
    EXPECT_EQ(Ask("ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"), "200\r\n");
  }
  // The socket is closed before the server is stopped, and waitpid blocks until the child has
  // exited. Commands run after a Serving leaves scope therefore see a database that no server
  // holds open.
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

// Parameterized over the store kind, so each TEST_P runs once on SQLite and once on PostgreSQL
// through the instantiation below. db_ is built anew for each test.
class AdminTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { SKIP_WITHOUT(db_); }
  TestDatabase db_{GetParam()};
};

TEST_P(AdminTest, QueriesOfAMissingDatabaseFailClearlyAndCreateNothing) {
  std::string missing = db_.Missing();
  const char* says = GetParam() == StoreKind::kSqlite ? "no such database file" : "does not exist";
  for (const std::string& command : {"history --serial 520010002 --db "s, "dump --db "s}) {
    // " 2>&1" folds stderr into the captured output, where the expected message is looked for.
    Finished run = RunProgram(command + Quoted(missing) + " 2>&1");
    EXPECT_NE(run.exit_code, 0) << command;
    EXPECT_NE(run.out.find(says), std::string::npos) << command << run.out;
  }
  // Backup is only tried on SQLite. Afterwards neither the database path nor the copy path may
  // exist, so a failed command must leave no file behind.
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
    // The block stops the server before dump and history run.
    Serving server(db_.db());
    // The s suffix makes a std::string of the whole literal. A plain char pointer would end the
    // payload at the embedded NUL byte.
    EXPECT_EQ(server.Ask("qtest 0x000000001efeb912 {Open Morvane : Passed : a\0b\x01\x7f"
                         "c\\}\r\n"s),
              "200\r\n");
  }
  Finished dump = RunProgram("dump --db " + Quoted(db_.db()));
  EXPECT_EQ(dump.exit_code, 0);
  // Fields are tab-separated, control bytes appear as \xNN escapes and a backslash is written
  // doubled. History shows the same escaped text.
  EXPECT_NE(dump.out.find("row\t1\t1\tOpen Morvane\tPassed\ta\\x00b\\x01\\x7Fc\\\\\t\n"),
            std::string::npos)
      << dump.out;
  // 0x1efeb912 and 520010002 are the same value, so history finds the upload by the serial given
  // in hex.
  Finished history = RunProgram("history --db " + Quoted(db_.db()) + " --serial 0x1efeb912");
  EXPECT_NE(history.out.find("1. Open Morvane : Passed : a\\x00b\\x01\\x7Fc\\\\\n"),
            std::string::npos)
      << history.out;
}

// Makes a file unwritable also for root (the immutable attribute), and writable again after.
class Immutable {
 public:
  // Root ignores mode bits, so chmod alone does not stop it writing. set_ is true only when chattr
  // exits with 0, and only then does the destructor clear the attribute again.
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
    // For a non-root user, mode 0444 is enough. Root also needs the immutable attribute, and the
    // test is skipped where chattr is refused.
    ASSERT_EQ(::chmod(read_only_db.c_str(), 0444), 0);
    if (::geteuid() == 0) {
      immutable = std::make_unique<Immutable>(read_only_db);
      if (!immutable->set()) GTEST_SKIP() << "root writes any file, and chattr +i is refused here";
    }
  } else {
    // The role name carries the process id, so runs in different processes use different roles.
    // The role gets only SELECT, which lets the server read but not write.
    std::string role = "provar_reader_" + std::to_string(::getpid());
    ASSERT_TRUE(db_.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                         " LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role));
    // Swaps the user in the connection string. Its value runs to the next '&' or to the end, so
    // "...user=line&x=1" becomes "...user=provar_reader_<pid>&x=1".
    size_t user = read_only_db.find("user=");
    ASSERT_NE(user, std::string::npos) << read_only_db;
    size_t end = read_only_db.find('&', user);
    read_only_db.replace(user, end == std::string::npos ? std::string::npos : end - user,
                         "user=" + role);
  }
  Child server = Start({"serve", "--db", read_only_db, "--listen", "127.0.0.1", "--port", "0"});
  // The server must never announce LISTEN; its first line is expected to be empty.
  EXPECT_EQ(ReadLine(server.out), "") << "it started";
  int status = 0;
  // Polls for up to 100 times 100 ms, that is 10 seconds, for the child to exit.
  for (int i = 0; i < 100 && ::waitpid(server.pid, &status, WNOHANG) == 0; ++i) ::usleep(100000);
  // Signal 0 only checks that the process exists. A server still running after the wait is killed
  // and reaped, so the test leaves no process behind.
  if (::kill(server.pid, 0) == 0 && ::waitpid(server.pid, &status, WNOHANG) == 0) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, &status, 0);
    ADD_FAILURE() << "still serving";
  }
  // Passes only on a normal exit with a non-zero status; a death by signal fails.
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
  // The copy must dump exactly like the live database, which the server still has open.
  EXPECT_EQ(copied.out, live.out);

  Finished again = RunProgram("backup --db " + Quoted(db.db()) + " --to " + Quoted(copy) + " 2>&1");
  EXPECT_NE(again.exit_code, 0) << "an existing file is overwritten";
  EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
}

// --- Admin commands over files that are no database: a message and a non-zero exit, never a
// crash or a hang; nothing created or changed beside the file. ---

// The folder's entries with their contents (a FIFO and a folder by kind only).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // Only regular files are read. A FIFO or a folder is recorded by kind, because opening a FIFO
  // for reading would block until a writer came.
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      entries[name] = entry.is_directory() ? "<folder>" : "<other>";
    }
  }
  return entries;
}

Finished RunBounded(const std::string& args) {
  Finished result;
  // timeout stops the command after 20 seconds. Input from /dev/null keeps a command from waiting
  // on the terminal, and stderr is merged into the captured text.
  FILE* pipe = ::popen(
      ("timeout 20 " + std::string(PROVAR_SERVER_BINARY) + " " + args + " 2>&1 </dev/null").c_str(),
      "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  // A death by signal maps to 128 plus the signal number. timeout exits with 124 when it had to
  // stop the command, so any code of 124 or more marks a hang or a crash in the checks below.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A provar-server SQLite database with a few uploads, closed (no -wal or -shm beside it).
void MakeDatabase(const std::string& path) {
  StoreOptions options;
  std::string error;
  auto store = OpenResultStore(path, options, &error);
  ASSERT_TRUE(store) << error;
  int64_t c = 0;
  ASSERT_EQ(store->OpenConnection({"00001702", "ProvarK4", "0.65", "p"}, 1, &c), StoreResult::kOk);
  // Fifty uploads of one 200-character row each, under device numbers 520010002 to 520010051.
  for (int i = 0; i < 50; ++i) {
    Upload upload;
    upload.device = 520010002 + static_cast<uint64_t>(i);
    upload.rows = {{"Vmux", "Passed", std::string(200, 'x'), ""}};
    upload.line = "qtest";
    ASSERT_EQ(store->RecordUpload(c, 2, upload), StoreResult::kOk);
  }
}

TEST(AdminBadFiles, EveryAdminCommandRefusesAFileThatIsNoDatabaseAndChangesNothing) {
  TempDir dir;
  const std::string good = dir.File("good.db");
  MakeDatabase(good);
  // The good database is read whole before it is removed. The truncated and header-only makers cut
  // their bytes from this string, which their lambdas capture by reference.
  std::ifstream in(good, std::ios::binary);
  std::string whole(std::istreambuf_iterator<char>(in), {});
  struct BadFile {
    const char* name;
    std::function<void(const std::string&)> make;
  } files[] = {
      {"text.db", [](const std::string& p) { std::ofstream(p) << "serial 520010002\n"; }},
      {"empty.db", [](const std::string& p) { std::ofstream{p}; }},
      {"folder.db", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"fifo.db", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }},
      {"config.toml",
       [](const std::string& p) {
         std::ofstream(p) << "serial_ranges = [ { first = 520010002, last = 520999999 } ]\n";
       }},
      {"truncated.db",
       [&](const std::string& p) { std::ofstream(p, std::ios::binary) << whole.substr(0, 8192); }},
      {"header-only.db",
       [&](const std::string& p) { std::ofstream(p, std::ios::binary) << whole.substr(0, 100); }},
  };
  std::filesystem::remove(good);
  for (const BadFile& file : files) {
    // Each bad file gets a folder of its own, so the snapshot shows only that file and anything a
    // command adds beside it, such as a copy target or a -wal file.
    TempDir folder;
    const std::string path = folder.File(file.name);
    file.make(path);
    const std::string q = Quoted(path);
    const std::string commands[] = {
        "history --serial 520010002 --db " + q,
        "dump --db " + q,
        "report --db " + q,
        "report --format csv --db " + q,
        "backup --db " + q + " --to " + Quoted(folder.File("copy.db")),
        "migrate --db " + q,
        "copy --from " + q + " --to " + Quoted(folder.File("copy-target.db")),
        "serve --port 0 --db " + q,
    };
    for (const std::string& command : commands) {
      auto before = Snapshot(folder.path());
      Finished run = RunBounded(command);
      EXPECT_NE(run.exit_code, 0) << command << "\n" << run.out;
      // A code of 124 or more means timeout stopped the command or it died by a signal.
      EXPECT_LT(run.exit_code, 124) << "crashed or hung: " << command << "\n" << run.out;
      // Every refusal must carry the "provar-server: " prefix, and serve must never get as far as
      // LISTEN.
      EXPECT_NE(run.out.find("provar-server: "), std::string::npos) << command << run.out;
      EXPECT_EQ(run.out.find("LISTEN"), std::string::npos) << command << run.out;
      // The folder must be unchanged: the bad file keeps its bytes and no backup or copy target
      // appears.
      EXPECT_EQ(Snapshot(folder.path()), before) << command << "\n" << run.out;
    }
  }
}

// A backup (a database no server has open) is read by the read-only commands without a -wal or
// -shm file left beside it.
TEST(AdminBadFiles, ReadOnlyCommandsLeaveNoWalOrShmBesideTheFileTheyRead) {
  TempDir dir;
  const std::string db = dir.File("backup.db");
  MakeDatabase(db);
  auto before = Snapshot(dir.path());
  // MakeDatabase must leave the database file alone in the folder.
  ASSERT_EQ(before.size(), 1u);
  const std::string q = Quoted(db);
  for (const std::string& command :
       {"history --serial 520010002 --db " + q, "dump --db " + q, "report --db " + q,
        "backup --db " + q + " --to " + Quoted(dir.File("copy.db"))}) {
    Finished run = RunBounded(command);
    EXPECT_EQ(run.exit_code, 0) << command << "\n" << run.out;
    // Checked after each command, so a file left behind by any one of them fails the test.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << command;
    EXPECT_FALSE(std::filesystem::exists(db + "-shm")) << command;
  }
  // Only backup.db is compared, because the backup command adds copy.db to the folder.
  EXPECT_EQ(Snapshot(dir.path()).at("backup.db"), before.at("backup.db"));
}

TEST(AdminBadFiles, ServeTakesOnlyARegularFileForItsConfiguration) {
  TempDir dir;
  ::mkfifo(dir.File("fifo.toml").c_str(), 0644);
  // A folder, an endless character device, a FIFO and a missing path. Each must be refused with a
  // message that begins with the path, before line.db is created.
  for (const std::string& config :
       {dir.path(), std::string("/dev/zero"), dir.File("fifo.toml"), dir.File("missing.toml")}) {
    Finished run = RunBounded("serve --port 0 --db " + Quoted(dir.File("line.db")) + " --config " +
                              Quoted(config));
    EXPECT_NE(run.exit_code, 0) << config << run.out;
    EXPECT_LT(run.exit_code, 124) << config << run.out;
    EXPECT_NE(run.out.find(config + ": "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("LISTEN"), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.File("line.db"))) << config;
  }
}

TEST(AdminBadFiles, AnUnknownCommandIsNamed) {
  // An unknown command exits with 2, and the output must also mention migrate.
  Finished run = RunBounded("frobnicate --db x");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find("unknown command \"frobnicate\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("migrate"), std::string::npos) << run.out;
}

TEST_P(AdminTest, MigrateBringsADatabaseOfTheFirstResultsModelUpAndSaysWhatItDoes) {
  // Creates the first migration's tables by hand and records version 2 in a schema_version table.
  ASSERT_TRUE(db_.Exec(GetParam() == StoreKind::kPostgres ? PostgresMigrations()[0].sql
                                                          : SqliteMigrations()[0].sql));
  ASSERT_TRUE(
      db_.Exec("CREATE TABLE schema_version(version INTEGER NOT NULL);"
               "INSERT INTO schema_version(version) VALUES(2);"));
  // Before migrating, report refuses the database with a message containing "older than".
  Finished before = RunBounded("report --db " + Quoted(db_.db()));
  EXPECT_NE(before.exit_code, 0);
  EXPECT_NE(before.out.find("older than"), std::string::npos) << before.out;
  Finished run = RunBounded("migrate --db " + Quoted(db_.db()));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // migrate names each step it takes. The output must contain "schema step <kResultsSchemaVersion>
  // (1/", the first step of a count.
  EXPECT_NE(run.out.find("schema step " + std::to_string(kResultsSchemaVersion) + " (1/"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("runs and their outcomes"), std::string::npos) << run.out;
  Finished after = RunBounded("report --db " + Quoted(db_.db()));
  EXPECT_EQ(after.exit_code, 0) << after.out;
}

// Served without `migrate` first, an older database is migrated as the server starts, and the
// log says what it does meanwhile.
TEST_P(AdminTest, ServingAnOlderDatabaseLogsEachStepOfItsMigration) {
  ASSERT_TRUE(db_.Exec(GetParam() == StoreKind::kPostgres ? PostgresMigrations()[0].sql
                                                          : SqliteMigrations()[0].sql));
  ASSERT_TRUE(
      db_.Exec("CREATE TABLE schema_version(version INTEGER NOT NULL);"
               "INSERT INTO schema_version(version) VALUES(2);"));
  TempDir dir;
  const std::string log = dir.File("server.log");
  // With --log the server writes to the file, which is read only after the server has been stopped
  // and reaped.
  Child server =
      Start({"serve", "--db", db_.db(), "--log", log, "--listen", "127.0.0.1", "--port", "0"});
  const std::string listening = ReadLine(server.out);
  EXPECT_EQ(listening.rfind("LISTEN 127.0.0.1:", 0), 0u) << listening;
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  ::close(server.out);
  std::ifstream file(log);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" migration schema step " + std::to_string(kResultsSchemaVersion) + " (1/"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("runs and their outcomes"), std::string::npos) << text;
  // Logged before the server took its first station.
  EXPECT_LT(text.find(" migration "), text.find(" serving ")) << text;
}

TEST_P(AdminTest, MigrateRefusesADatabaseThatIsNoProvarServerDatabase) {
  if (GetParam() == StoreKind::kPostgres) {
    Finished run = RunBounded("migrate --db " + Quoted(db_.db()));  // an empty database
    // Exit code 1, and report gives the same refusal without printing daily_yield.
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("not a provar-server database"), std::string::npos) << run.out;
    Finished report = RunBounded("report --db " + Quoted(db_.db()));
    EXPECT_NE(report.out.find("not a provar-server database"), std::string::npos) << report.out;
    EXPECT_EQ(report.out.find("daily_yield"), std::string::npos) << report.out;
  } else {
    // On SQLite the path does not exist: migrate must fail with 1 and must not create the file.
    Finished run = RunBounded("migrate --db " + Quoted(db_.Missing()));
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_FALSE(std::filesystem::exists(db_.Missing()));
  }
}

TEST(AdminBackup, APostgresDatabaseIsReferredToItsOwnTools) {
  // Only a non-zero exit and a message that names pg_dump are checked.
  Finished run = RunProgram("backup --db postgresql://db.example/line --to /nonexistent/x 2>&1");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.out.find("pg_dump"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace provar::testserver
