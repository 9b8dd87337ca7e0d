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

struct sqlite3;
struct pg_conn;

namespace provar::testserver {

enum class SqlDialect { kSqlite, kPostgres };

// A parameter: NULL, an integer, a number or a text.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// One result row; columns count from 0.
class SqlRow {
 public:
  virtual ~SqlRow() = default;
  virtual bool IsNull(int column) const = 0;
  virtual int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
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
  // Several statements without parameters (schema steps).
  virtual bool RunScript(const std::string& sql) = 0;
  // What went wrong in the last call that returned false.
  virtual const std::string& error() const = 0;
};

// A link on a connection someone else owns and keeps open longer than the link.
std::unique_ptr<SqlLink> LinkSqlite(sqlite3* db);
std::unique_ptr<SqlLink> LinkPostgres(pg_conn* db);

// Opens `db` (a file path or a postgresql:// URI) for reading only. A missing file is an error:
// nothing is created. Null with *error set on failure.
std::unique_ptr<SqlLink> OpenReadOnlyLink(const std::string& db, std::string* error);

// `sql` as `dialect` reads it. TXT(x) marks a column that holds stored bytes read as text:
// SQLite keeps them as text already; PostgreSQL keeps them as BYTEA and gets them escaped
// (bytes outside printable ASCII as \ooo). The answer stays alive for the program's life, so
// it can be given to SqlLink::Run.
std::string SqlForDialect(SqlDialect dialect, const std::string& sql);
// The same, kept for the program's life.
const std::string& DialectText(SqlDialect dialect, const std::string& sql);

}  // namespace provar::testserver
