/*
 * Implements the same SqlLink interface on SQLite. SqliteLink keeps each statement prepared for
 * its own life and binds the parameters by the names $1, $2 and so on. It steps through the rows,
 * passing each one to the callback through a single SqliteRow, then resets the statement for
 * reuse. The file helpers check that a path names a non-empty regular file and open it read-only
 * as a URI, made immutable when neither a -wal nor a -shm file sits beside it. LinkSqlite wraps a
 * handle that its caller keeps owning.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "testserver/results/sql.h"

namespace provar::testserver {
namespace {

// Reads the statement's current row, so it is valid only between a step that returned SQLITE_ROW
// and the next step or reset.
class SqliteRow : public SqlRow {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool IsNull(int column) const override {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  int64_t Int(int column) const override { return sqlite3_column_int64(stmt_, column); }
  double Real(int column) const override { return sqlite3_column_double(stmt_, column); }
  std::string Text(int column) const override {
    // The text is fetched before the byte count so that the count is of the text form. A NULL
    // column gives a null pointer and so an empty string.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
};

class SqliteLink : public SqlLink {
 public:
  SqliteLink(sqlite3* db, bool owned) : db_(db), owned_(owned) {}
  ~SqliteLink() override {
    for (auto& [text, stmt] : prepared_) sqlite3_finalize(stmt);
    // The statements are finalized before the handle is closed; a handle borrowed through
    // LinkSqlite is left open.
    if (owned_) sqlite3_close_v2(db_);
  }

  SqlDialect dialect() const override { return SqlDialect::kSqlite; }

  bool Run(const std::string& sql, std::initializer_list<SqlValue> params,
           const RowFn& row) override {
    sqlite3_stmt* stmt = Prepared(sql);
    if (stmt == nullptr) return Fail();
    int index = 0;
    for (const SqlValue& value : params) {
      char name[16];
      std::snprintf(name, sizeof name, "$%d", ++index);
      int at = sqlite3_bind_parameter_index(stmt, name);
      // A value whose $n does not occur in the statement is skipped, so a query may be given more
      // values than it uses.
      if (at == 0) continue;
      int rc = SQLITE_OK;
      if (const auto* i = std::get_if<int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt, at, *i);
      } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(stmt, at, *d);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's values need not outlive
        // the call.
        rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (const auto* b = std::get_if<SqlBytes>(&value)) {
        rc = sqlite3_bind_blob(stmt, at, b->bytes.data(), static_cast<int>(b->bytes.size()),
                               SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, at);
      }
      if (rc != SQLITE_OK) return Finish(stmt, false);
    }
    SqliteRow view(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (row) row(view);
    }
    // Any code other than SQLITE_DONE after the last row counts as a failure.
    return Finish(stmt, rc == SQLITE_DONE);
  }

  bool RunScript(const std::string& sql) override {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error_ = message ? message : "SQL script failed";
    sqlite3_free(message);
    return false;
  }

  const std::string& error() const override { return error_; }

 private:
  // Statements are kept prepared for the link's life, found by the text's address.
  sqlite3_stmt* Prepared(const std::string& sql) {
    auto found = prepared_.find(&sql);
    if (found != prepared_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      // A failed prepare is not cached, so it is retried on the next run; Run records the message
      // through Fail.
      return nullptr;
    }
    prepared_.emplace(&sql, stmt);
    return stmt;
  }

  // The message is read before the reset, which could otherwise replace it. The reset and the
  // cleared bindings leave the kept statement ready for the next Run.
  bool Finish(sqlite3_stmt* stmt, bool ok) {
    if (!ok) Fail();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return ok;
  }

  bool Fail() {
    error_ = sqlite3_errmsg(db_);
    return false;
  }

  sqlite3* db_;
  bool owned_;
  std::unordered_map<const std::string*, sqlite3_stmt*> prepared_;
  std::string error_;
};

}  // namespace

std::unique_ptr<SqlLink> LinkSqlite(sqlite3* db) { return std::make_unique<SqliteLink>(db, false); }

std::string CheckSqliteFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "no such database file";
  if (S_ISDIR(info.st_mode)) return "is a folder, not a database file";
  if (!S_ISREG(info.st_mode)) return "is not a regular file, so not a database file";
  if (info.st_size == 0) return "is an empty file, not a provar-server database";
  return {};
}

int OpenSqliteForReading(const std::string& path, sqlite3** db) {
  *db = nullptr;
  // A -wal or -shm file beside the database means another connection may be writing, so the file
  // is then not opened as immutable.
  const bool in_use =
      ::access((path + "-wal").c_str(), F_OK) == 0 || ::access((path + "-shm").c_str(), F_OK) == 0;
  // A file URI: every byte outside the unreserved set and '/' percent-encoded.
  std::string uri = "file:";
  // For example, /data/run 1.db becomes file:/data/run%201.db, so a ?, # or % in the path cannot
  // be read as URI syntax.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  // immutable=1 lets SQLite skip locking and change detection, which is only right when nothing
  // else writes the file.
  uri += in_use ? "?mode=ro" : "?mode=ro&immutable=1";
  return sqlite3_open_v2(uri.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
}

std::unique_ptr<SqlLink> OpenSqliteReadOnly(const std::string& path, std::string* error) {
  std::string problem = CheckSqliteFile(path);
  if (!problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (OpenSqliteForReading(path, &db) != SQLITE_OK) {
    // A failed open can still leave a handle that carries the message; that handle is closed
    // either way.
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    sqlite3_close_v2(db);
    return nullptr;
  }
  // A query waits up to five seconds for a writer's lock before it fails; the writable open waits
  // thirty.
  sqlite3_busy_timeout(db, 5000);
  return std::make_unique<SqliteLink>(db, true);
}

}  // namespace provar::testserver

namespace provar::testserver {

std::unique_ptr<SqlLink> OpenSqliteWritable(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 30000);
  return std::make_unique<SqliteLink>(db, true);
}

}  // namespace provar::testserver
