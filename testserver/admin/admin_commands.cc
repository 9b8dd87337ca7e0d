/*
 * Runs the server's administrative commands, each returning an exit code: 0 for success, 1 for a
 * failure, 2 for a request refused outright. History and dump open the store read-only; dump
 * streams every record through a DumpWriter visitor. Backup accepts only SQLite files that pass
 * the checks, copies them with SQLite's online backup into a ".partial" file and renames that into
 * place. Migrate opens an existing store with progress output, and RefuseUnknownCommand checks the
 * first argument against the subcommand names.
 */
#include "testserver/admin/admin_commands.h"

#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "testserver/admin/store_text.h"
#include "testserver/results/sql.h"
#include "testserver/results/wire_text.h"
#include "testserver/store/pg_store.h"
#include "testserver/store/schema.h"
#include "testserver/store/store_open.h"

namespace provar::testserver {
namespace {

// Queries never create, migrate or write anything.
std::unique_ptr<ResultStore> OpenForQueries(const std::string& db, std::FILE* err) {
  // Read-only opening; a failure is reported on err with both texts passed through TerminalText,
  // and the null store goes back to the caller.
  StoreOptions options;
  options.read_only = true;
  std::string error;
  auto store = OpenResultStore(db, options, &error);
  if (!store) {
    std::fprintf(err, "provar-server: %s: %s\n", TerminalText(db).c_str(),
                 TerminalText(error).c_str());
  }
  return store;
}

// Writes each record as it comes; stops at the first failed write (a closed pipe, a full disk).
class DumpWriter : public StoreVisitor {
 public:
  explicit DumpWriter(std::FILE* out) : out_(out) {}
  bool Serial(const AllocationRecord& record) override { return Write(DumpSerial(record)); }
  bool Mac(const AllocationRecord& record) override { return Write(DumpMac(record)); }
  bool Upload(const UploadRecord& record) override { return Write(DumpUpload(record)); }
  bool failed() const { return failed_; }

 private:
  bool Write(const std::string& text) {
    // A short fwrite counts as failure; the flag lets RunDump tell a write failure from a store
    // failure.
    failed_ = std::fwrite(text.data(), 1, text.size(), out_) != text.size();
    return !failed_;
  }
  std::FILE* out_;
  bool failed_ = false;
};

struct SqliteHandle {
  // sqlite3_close_v2 ignores a null handle and frees one left by a failed open, so every exit of
  // RunBackup releases both connections.
  ~SqliteHandle() { sqlite3_close_v2(db); }
  sqlite3* db = nullptr;
};

}  // namespace

int RunHistory(const std::string& db, uint64_t serial, std::FILE* out, std::FILE* err) {
  auto store = OpenForQueries(db, err);
  if (!store) return 1;
  DeviceHistory history;
  StoreResult result = store->History(serial, &history);
  // An unknown serial is reported on out, not err, yet still exits with 1.
  if (result == StoreResult::kNotFound) {
    std::fprintf(out, "Device %llu: nothing recorded\n", static_cast<unsigned long long>(serial));
    return 1;
  }
  if (result != StoreResult::kOk) {
    std::fprintf(err, "provar-server: cannot read %s\n", db.c_str());
    return 1;
  }
  std::string text = FormatHistory(history);
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() ? 0 : 1;
}

int RunDump(const std::string& db, std::FILE* out, std::FILE* err) {
  auto store = OpenForQueries(db, err);
  if (!store) return 1;
  DumpWriter writer(out);
  StoreResult result = store->Visit(&writer);
  // Output is checked first, flushing so errors held in the stream buffer surface; a read failure
  // is reported only when the output was fine.
  if (std::fflush(out) != 0 || writer.failed()) {
    std::fprintf(err, "provar-server: dump: cannot write the output\n");
    return 1;
  }
  if (result != StoreResult::kOk) {
    std::fprintf(err, "provar-server: cannot read %s\n", db.c_str());
    return 1;
  }
  return 0;
}

int RunBackup(const std::string& db, const std::string& to, std::FILE* err) {
  if (IsPostgresUri(db)) {
    std::fprintf(err,
                 "provar-server: backup copies SQLite files. Back up a PostgreSQL database with "
                 "its own tools, for example:\n  pg_dump --format=custom --file=%s '%s'\n",
                 to.c_str(), db.c_str());
    // Code 2 marks a request this command refuses, as with unknown commands, apart from failures
    // (1).
    return 2;
  }
  if (std::string problem = CheckSqliteFile(db); !problem.empty()) {
    std::fprintf(err, "provar-server: %s: %s\n", TerminalText(db).c_str(), problem.c_str());
    return 1;
  }
  {
    // Only a provar-server database is copied: the check reads it as the copy will.
    std::string error;
    if (!OpenCheckedReadOnlyLink(db, &error)) {
      std::fprintf(err, "provar-server: %s: %s\n", TerminalText(db).c_str(),
                   TerminalText(error).c_str());
      return 1;
    }
  }
  if (::access(to.c_str(), F_OK) == 0) {
    std::fprintf(err, "provar-server: %s exists; a backup goes to a new file\n", to.c_str());
    return 1;
  }
  // Written under a temporary name and renamed when complete: no half backup under `to`.
  std::string partial = to + ".partial";
  ::unlink(partial.c_str());  // left by a backup that was killed
  SqliteHandle source, target;
  const char* failure = nullptr;
  // Read-only, leaving no -wal or -shm beside a file no server has open.
  if (OpenSqliteForReading(db, &source.db) != SQLITE_OK) {
    failure = sqlite3_errmsg(source.db);
  } else if (sqlite3_open_v2(partial.c_str(), &target.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    failure = sqlite3_errmsg(target.db);
  } else {
    // Waits up to 10 seconds on a locked source before a step fails.
    sqlite3_busy_timeout(source.db, 10000);
    // One step over every page: the copy is the database as of one moment, even while servers
    // commit to it (they wait for nothing; the write-ahead log keeps their commits apart).
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
    // Step -1 copies all remaining pages at once; a failed init leaves its error on the target
    // handle.
    int rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) failure = sqlite3_errmsg(target.db);
  }
  if (failure == nullptr) {
    // The target is closed before the rename so the copy is complete on disk; any later failure
    // text is a literal.
    sqlite3_close_v2(target.db);
    target.db = nullptr;
    if (std::rename(partial.c_str(), to.c_str()) != 0) failure = "cannot rename the copy";
  }
  if (failure != nullptr) {
    std::fprintf(err, "provar-server: backup of %s failed: %s\n", db.c_str(), failure);
    ::unlink(partial.c_str());
    return 1;
  }
  std::fprintf(err, "provar-server: %s copied to %s\n", db.c_str(), to.c_str());
  return 0;
}

int RunMigrate(const std::string& db, std::FILE* err) {
  StoreOptions options;
  options.create = false;
  options.existing_only = true;
  // Each progress line is flushed at once, so messages appear while the migration runs.
  options.progress = [err](const std::string& text) {
    std::fprintf(err, "provar-server: %s\n", text.c_str());
    std::fflush(err);
  };
  std::string error;
  auto store = OpenResultStore(db, options, &error);
  if (!store) {
    // A PostgreSQL URI is not echoed; the message says "the database" instead.
    std::fprintf(err, "provar-server: cannot migrate %s: %s\n",
                 IsPostgresUri(db) ? "the database" : TerminalText(db).c_str(),
                 TerminalText(error).c_str());
    return 1;
  }
  store.reset();
  std::fprintf(err, "provar-server: the database is at schema version %d\n",
               LatestSchemaVersion(IsPostgresUri(db) ? PostgresMigrations() : SqliteMigrations()));
  return 0;
}

int RefuseUnknownCommand(const CLI::App& app, int argc, char** argv, std::FILE* err) {
  // No argument, or an option first, is left to the CLI parser (0).
  if (argc < 2 || argv[1][0] == '-') return 0;
  const std::string word = argv[1];
  std::string names;
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == word) return 0;
    // Names are gathered only until a match, which returns 0 at once; with none, subcommands a and
    // b give "a, b".
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  std::fprintf(err, "provar-server: unknown command \"%s\"; the commands are: %s\n",
               TerminalText(word).c_str(), names.c_str());
  return 2;
}

}  // namespace provar::testserver
