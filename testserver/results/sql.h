// The small piece of SQL the results model needs from a database: run one statement with its
// parameters and read the rows it gives. One link stands on one connection, SQLite or PostgreSQL;
// the results model writes through the store's own writing connection and reads through a
// read-only one of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace provar::testserver {

enum class SqlDialect { kSqlite, kPostgres };

// Bytes as stored from the wire (BLOB on SQLite, BYTEA on PostgreSQL), compared byte by byte.
struct SqlBytes {
  std::string bytes;
};

// A parameter: NULL, an integer, a number, a text or bytes.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, SqlBytes>;

// One result row; columns count from 0.
class SqlRow {
 public:
  virtual ~SqlRow() = default;
  virtual bool IsNull(int column) const = 0;
  virtual int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
  // A text column as it is; a bytes column (BLOB, BYTEA) as its bytes, NUL included.
  virtual std::string Text(int column) const = 0;
};

class SqlLink {
 public:
  using RowFn = std::function<void(const SqlRow&)>;
  virtual ~SqlLink() = default;
  virtual SqlDialect dialect() const = 0;
  // Runs one statement with $1, $2 ... bound to `params` in order, calling `row` for each row
  // it gives. The text must stay alive as long as the link (statements are kept prepared).
  virtual bool Run(const std::string& sql, std::initializer_list<SqlValue> params,
                   const RowFn& row = nullptr) = 0;
  // Runs each of `sqls` in order with the same parameters, stopping at the first that fails.
  virtual bool RunEach(const std::vector<std::string>& sqls,
                       std::initializer_list<SqlValue> params);
  // Several statements without parameters (schema steps).
  virtual bool RunScript(const std::string& sql) = 0;
  // What went wrong in the last call that returned false.
  virtual const std::string& error() const = 0;
};

// A link on a connection someone else owns and keeps open longer than the link.
std::unique_ptr<SqlLink> LinkSqlite(sqlite3* db);

// Opens `db` (a file path or a postgresql:// URI) for reading only. A missing file is an error:
// nothing is created. Null with *error set on failure.
std::unique_ptr<SqlLink> OpenReadOnlyLink(const std::string& db, std::string* error);

// Opens an existing database (a file path or a postgresql:// URI) for writing, for the rare
// change a server makes beside its store (the line's time zone). Null with *error set.
std::unique_ptr<SqlLink> OpenWritableLink(const std::string& db, std::string* error);

// The same, and the database must be a provar-server database at this program's schema version
// (else *error says what it is: not a database, older, newer).
std::unique_ptr<SqlLink> OpenCheckedReadOnlyLink(const std::string& db, std::string* error);

// Empty when `path` names a regular, non-empty file that can be a SQLite database; else why not
// ("no such database file", "is a folder", "is not a regular file", "is empty").
std::string CheckSqliteFile(const std::string& path);

// Opens a SQLite file for reading only, never creating anything beside it: when no server has
// it open (no -wal or -shm beside it) it is read as it stands (immutable), since a read-only
// connection in WAL mode would otherwise leave -wal and -shm files behind. SQLITE_OK or an
// error code; *db is set either way (close it with sqlite3_close_v2).
int OpenSqliteForReading(const std::string& path, sqlite3** db);

// `sql` as `dialect` reads it. Two marks:
//   TXT(x)    a stored wire text that is known to be plain printable ASCII (a station code that
//             passed its login check), read as text: PostgreSQL keeps it as BYTEA, whose
//             'escape' encoding leaves such text as it is.
//   BYTES(x)  a stored wire text (or a literal) as bytes, to be kept or compared byte for byte:
//             CAST(x AS BLOB) on SQLite (which may hold it as TEXT), x itself on PostgreSQL
//             (BYTEA already; a literal there is read as BYTEA by the comparison).
// Bytes are decoded only in our code, by the Latin-1 rule of the run records (text.h).
std::string SqlForDialect(SqlDialect dialect, const std::string& sql);
// The same, kept for the program's life.
const std::string& DialectText(SqlDialect dialect, const std::string& sql);

}  // namespace provar::testserver
