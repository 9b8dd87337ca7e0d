/*
 * Copies every table of one provar-server database into an empty one, across SQLite and PostgreSQL
 * in either direction. Both stores are first opened through OpenResultStore so their schemas are
 * checked or made; then one CopyLink per side does the raw work, with the source in a read
 * snapshot and the target in a single write transaction. RunCopy checks that the target is empty
 * and has every source table and column, then orders the tables so referenced rows go in first. It
 * streams each table's rows from source to target, moves sequence numbering past the copied ids,
 * and compares row counts before the one commit. Values travel as the engine-neutral Value,
 * converted to what the target column holds.
 */
#include "testserver/admin/copy_command.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testserver/store/pg_store.h"
#include "testserver/store/result_store.h"
#include "testserver/store/store_open.h"

namespace provar::testserver {
namespace {

// Tables that hold the line's own data; every other table is made from them, or by the
// migrations. A target with a row in any of these is not empty.
const char* const kDataTables[] = {"connections", "serials", "macs", "uploads"};
// Written by the migrations themselves, the same on both sides of a copy.
const char* const kSchemaTable = "schema_version";
// Rows per PostgreSQL FETCH: bounds the memory one batch of a large table takes on the source
// side.
constexpr int kFetchRows = 2000;

// What a column holds, as both databases name it.
enum class ColumnKind { kInteger, kReal, kText, kBytes, kOther };

// One column as the copy sees it: its name, and its kind derived from the declared type by
// KindOfDeclared, so both engines' type names map onto the same few kinds.
struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::kOther;
};

// One cell, engine-neutral: only the member matching kind is meaningful, and kNull leaves all
// three at their defaults.
struct Value {
  enum Kind { kNull, kInteger, kReal, kText, kBytes } kind = kNull;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // kText and kBytes
};

using Row = std::vector<Value>;
using RowSink = std::function<bool(const Row&)>;

// What the copy needs of a database, on one connection.
class CopyLink {
 public:
  // Each method returns false on failure and leaves the reason to Error(); RunCopy calls
  // BeginSnapshot or BeginWrite first, and Commit last.
  virtual ~CopyLink() = default;
  // The source reads inside one snapshot; the target writes inside one transaction.
  virtual bool BeginSnapshot() = 0;
  // Must come before Clear and Insert, so that a failure at any later point leaves the target
  // unchanged.
  virtual bool BeginWrite() = 0;
  virtual bool Commit() = 0;
  virtual std::vector<std::string> Tables() = 0;
  virtual bool Columns(const std::string& table, std::vector<Column>* columns) = 0;
  // Tables `table` refers to with a foreign key.
  virtual std::set<std::string> References(const std::string& table) = 0;
  // Fails when the table does not exist, which RunCopy reports as a missing table.
  virtual bool Count(const std::string& table, int64_t* rows) = 0;
  // Hands each row to sink in turn; a sink returning false stops the read and makes Read return
  // false.
  virtual bool Read(const std::string& table, const std::vector<Column>& columns,
                    const RowSink& sink) = 0;
  virtual bool Clear(const std::string& table) = 0;
  // Readies the statement that Insert then runs once per row; only one is kept at a time, so a new
  // table needs a new call.
  virtual bool PrepareInsert(const std::string& table, const std::vector<Column>& columns) = 0;
  virtual bool Insert(const std::vector<Column>& columns, const Row& row) = 0;
  // After the rows are in: ids a database numbers itself continue after the copied ones.
  virtual bool ContinueNumbering() = 0;
  virtual std::string Error() = 0;
};

// Double-quotes an identifier, doubling any quote inside it, e.g. my"t becomes "my""t"; every
// table and column name in built SQL goes through here.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Comma-separated quoted names in the given order, e.g. "id", "serial"; the order must match the
// Row values bound against it.
std::string ColumnList(const std::vector<Column>& columns) {
  std::string list;
  for (const Column& c : columns) list += (list.empty() ? "" : ", ") + Quoted(c.name);
  return list;
}

// Substring matching on the upper-cased type, in this order: "bigint" and "INTEGER" become
// kInteger, "double precision" kReal, "character varying" kText, "bytea" kBytes, "timestamp"
// kOther.
ColumnKind KindOfDeclared(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type.find("INT") != std::string::npos) return ColumnKind::kInteger;
  if (type.find("REAL") != std::string::npos || type.find("DOUB") != std::string::npos ||
      type.find("FLOA") != std::string::npos || type.find("NUMERIC") != std::string::npos) {
    return ColumnKind::kReal;
  }
  if (type.find("BLOB") != std::string::npos || type == "BYTEA") return ColumnKind::kBytes;
  if (type.find("TEXT") != std::string::npos || type.find("CHAR") != std::string::npos) {
    return ColumnKind::kText;
  }
  return ColumnKind::kOther;
}

// --- SQLite -------------------------------------------------------------------------------

class SqliteLink : public CopyLink {
 public:
  ~SqliteLink() override {
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  // A read-only open of the source means a missing file fails instead of being created.
  bool Open(const std::string& path, bool write, std::string* error) {
    int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      *error = db_ ? sqlite3_errmsg(db_) : "cannot open the database";
      return false;
    }
    // Waits up to 10 seconds for locks held by servers still writing, instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    return true;
  }

  bool BeginSnapshot() override {
    // The read snapshot begins with the first read and holds to the end.
    return Exec("BEGIN") && Exec("SELECT COUNT(*) FROM sqlite_master");
  }
  // IMMEDIATE takes the write lock now, so another writer cannot slip in between the emptiness
  // check and the inserts.
  bool BeginWrite() override { return Exec("BEGIN IMMEDIATE"); }
  bool Commit() override { return Exec("COMMIT"); }

  std::vector<std::string> Tables() override {
    std::vector<std::string> tables;
    Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name",
        {}, [&](sqlite3_stmt* s) { tables.push_back(Text(s, 0)); });
    return tables;
  }
  bool Columns(const std::string& table, std::vector<Column>* columns) override {
    columns->clear();
    return Query("SELECT name, type FROM pragma_table_info(?1) ORDER BY cid", {table},
                 [&](sqlite3_stmt* s) {
                   columns->push_back({Text(s, 0), KindOfDeclared(Text(s, 1))});
                 });
  }
  std::set<std::string> References(const std::string& table) override {
    std::set<std::string> tables;
    Query("SELECT \"table\" FROM pragma_foreign_key_list(?1)", {table},
          [&](sqlite3_stmt* s) { tables.insert(Text(s, 0)); });
    return tables;
  }
  bool Count(const std::string& table, int64_t* rows) override {
    return Query("SELECT COUNT(*) FROM " + Quoted(table), {},
                 [&](sqlite3_stmt* s) { *rows = sqlite3_column_int64(s, 0); });
  }
  bool Read(const std::string& table, const std::vector<Column>& columns,
            const RowSink& sink) override {
    bool kept = true;
    Row row(columns.size());
    // After the sink has refused a row, the remaining steps still run but are skipped, and the
    // result is false.
    bool ok =
        Query("SELECT " + ColumnList(columns) + " FROM " + Quoted(table), {}, [&](sqlite3_stmt* s) {
          if (!kept) return;
          for (size_t i = 0; i < columns.size(); ++i) row[i] = Get(s, i);
          kept = sink(row);
        });
    return ok && kept;
  }
  bool Clear(const std::string& table) override {
    return Exec(("DELETE FROM " + Quoted(table)).c_str());
  }
  bool PrepareInsert(const std::string& table, const std::vector<Column>& columns) override {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    std::string sql = "INSERT INTO " + Quoted(table) + "(" + ColumnList(columns) + ") VALUES(";
    for (size_t i = 0; i < columns.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    return sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) == SQLITE_OK;
  }
  bool Insert(const std::vector<Column>& columns, const Row& row) override {
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    for (size_t i = 0; i < row.size(); ++i) {
      const Value& v = row[i];
      int at = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      switch (v.kind) {
        case Value::kNull:
          rc = sqlite3_bind_null(insert_, at);
          break;
        case Value::kInteger:
          rc = sqlite3_bind_int64(insert_, at, v.integer);
          break;
        case Value::kReal:
          rc = sqlite3_bind_double(insert_, at, v.real);
          break;
        case Value::kText:
        case Value::kBytes:
          // Stored bytes go in as the column keeps them here: the same bytes, text or blob.
          if (columns[i].kind == ColumnKind::kBytes ||
              (columns[i].kind != ColumnKind::kText && v.kind == Value::kBytes)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, because the row is reused for the next
            // read.
            rc = sqlite3_bind_blob64(insert_, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          } else {
            rc = sqlite3_bind_text64(insert_, at, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
          }
          break;
      }
      if (rc != SQLITE_OK) return false;
    }
    // Anything other than SQLITE_DONE, such as a constraint violation, fails the row and with it
    // the whole copy.
    return sqlite3_step(insert_) == SQLITE_DONE;
  }
  bool ContinueNumbering() override { return true; }  // an INTEGER PRIMARY KEY goes on by itself
  std::string Error() override { return db_ ? sqlite3_errmsg(db_) : "no database"; }

 private:
  // sqlite3_exec returns SQLITE_OK, which is 0, on success; the message is read later through
  // Error().
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  bool Query(const std::string& sql, const std::vector<std::string>& params,
             const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(s, static_cast<int>(i) + 1, params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
  }
  static std::string Text(sqlite3_stmt* s, int column) {
    // Read as a blob with its byte count, so text with embedded NULs or binary data keeps every
    // byte; SQL NULL gives an empty string.
    const void* data = sqlite3_column_blob(s, column);
    int size = sqlite3_column_bytes(s, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : "";
  }
  // The value's kind comes from what the row actually stores, not from the declared column type;
  // NULL leaves the default kNull.
  static Value Get(sqlite3_stmt* s, size_t index) {
    int column = static_cast<int>(index);
    Value v;
    int type = sqlite3_column_type(s, column);
    if (type == SQLITE_INTEGER) {
      v.kind = Value::kInteger;
      v.integer = sqlite3_column_int64(s, column);
    } else if (type == SQLITE_FLOAT) {
      v.kind = Value::kReal;
      v.real = sqlite3_column_double(s, column);
    } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      v.kind = type == SQLITE_TEXT ? Value::kText : Value::kBytes;
      v.bytes = Text(s, column);
    }
    return v;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// --- PostgreSQL ---------------------------------------------------------------------------

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PostgresLink : public CopyLink {
 public:
  ~PostgresLink() override { PQfinish(conn_); }
  bool Open(const std::string& uri, std::string* error) {
    conn_ = PQconnectdb(uri.c_str());
    // libpq's message ends with a newline; trailing newlines and spaces are trimmed so it fits on
    // one line of RunCopy's output.
    if (PQstatus(conn_) != CONNECTION_OK) {
      *error = PQerrorMessage(conn_);
      while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
      return false;
    }
    // Notices, such as those from setval or DEALLOCATE, would otherwise be printed on stderr by
    // libpq's default processor.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    return Command("SET synchronous_commit = on");
  }

  bool BeginSnapshot() override {
    // REPEATABLE READ gives every read of the copy, including the final counts, the same snapshot
    // while servers keep writing.
    return Command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }
  bool BeginWrite() override { return Command("BEGIN"); }
  bool Commit() override {
    PgResult r(PQexec(conn_, "COMMIT"), &PQclear);
    // A COMMIT of a transaction that had already failed reports status ROLLBACK with
    // PGRES_COMMAND_OK, so the command tag is checked as well.
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK &&
           std::string(PQcmdStatus(r.get())) == "COMMIT";
  }

  std::vector<std::string> Tables() override {
    std::vector<std::string> tables;
    // Only base tables of the current schema: views are not copied, and other schemas are not
    // looked at.
    Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = "
        "current_schema() AND table_type = 'BASE TABLE' ORDER BY table_name",
        {}, [&](PGresult* r, int i) { tables.push_back(PQgetvalue(r, i, 0)); });
    return tables;
  }
  bool Columns(const std::string& table, std::vector<Column>* columns) override {
    columns->clear();
    return Query(
        "SELECT column_name, data_type FROM information_schema.columns WHERE "
        "table_schema = current_schema() AND table_name = $1 ORDER BY ordinal_position",
        {table}, [&](PGresult* r, int i) {
          columns->push_back({PQgetvalue(r, i, 0), KindOfDeclared(PQgetvalue(r, i, 1))});
        });
  }
  std::set<std::string> References(const std::string& table) override {
    std::set<std::string> tables;
    // regclass text is the name as the current search path shows it, which matches the unqualified
    // names that Tables() returns.
    Query(
        "SELECT DISTINCT confrelid::regclass::text FROM pg_constraint WHERE contype = 'f' "
        "AND conrelid = to_regclass($1)",
        {table}, [&](PGresult* r, int i) { tables.insert(PQgetvalue(r, i, 0)); });
    return tables;
  }
  bool Count(const std::string& table, int64_t* rows) override {
    return Query("SELECT COUNT(*) FROM " + Quoted(table), {}, [&](PGresult* r, int i) {
      *rows = std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
    });
  }
  bool Read(const std::string& table, const std::vector<Column>& columns,
            const RowSink& sink) override {
    // Through a cursor: a large table is never in memory whole.
    if (!Command("DECLARE provar_copy NO SCROLL CURSOR FOR SELECT " + ColumnList(columns) +
                 " FROM " + Quoted(table))) {
      return false;
    }
    const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM provar_copy";
    Row row(columns.size());
    for (;;) {
      PgResult r(PQexec(conn_, fetch.c_str()), &PQclear);
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return false;
      int count = PQntuples(r.get());
      for (int i = 0; i < count; ++i) {
        for (size_t c = 0; c < columns.size(); ++c) {
          if (!Get(r.get(), i, static_cast<int>(c), columns[c].kind, &row[c])) return false;
        }
        if (!sink(row)) return false;
      }
      // A short batch is the last one; with 4000 rows the third FETCH returns 0 rows and ends the
      // loop.
      if (count < kFetchRows) break;
    }
    return Command("CLOSE provar_copy");
  }
  bool Clear(const std::string& table) override { return Command("DELETE FROM " + Quoted(table)); }
  bool PrepareInsert(const std::string& table, const std::vector<Column>& columns) override {
    // Drops the statement prepared for the previous table so that the name provar_insert can be
    // prepared again; its result is not checked.
    Command("DEALLOCATE ALL");
    std::string sql = "INSERT INTO " + Quoted(table) + "(" + ColumnList(columns) + ") VALUES(";
    for (size_t i = 0; i < columns.size(); ++i) {
      sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
    }
    sql += ")";
    PgResult r(PQprepare(conn_, "provar_insert", sql.c_str(), 0, nullptr), &PQclear);
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  }
  bool Insert(const std::vector<Column>& columns, const Row& row) override {
    size_t n = row.size();
    std::vector<std::string> texts(n);
    // A NULL value keeps its nullptr entry here, which libpq sends as SQL NULL.
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0);
    std::vector<int> formats(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = row[i];
      char number[40];
      switch (v.kind) {
        case Value::kNull:
          continue;
        case Value::kInteger:
          std::snprintf(number, sizeof number, "%" PRId64, v.integer);
          texts[i] = number;
          break;
        case Value::kReal:
          // 17 significant digits are enough for a double to read back as exactly the same value.
          std::snprintf(number, sizeof number, "%.17g", v.real);
          texts[i] = number;
          break;
        case Value::kText:
        case Value::kBytes:
          texts[i] = v.bytes;
          // BYTEA takes the bytes as they are, in binary; TEXT takes them as text.
          if (columns[i].kind == ColumnKind::kBytes) formats[i] = 1;
          break;
      }
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    // Parameters are text format unless marked binary above; the final 0 asks for a text result.
    PgResult r(PQexecPrepared(conn_, "provar_insert", static_cast<int>(n), values.data(),
                              lengths.data(), formats.data(), 0),
               &PQclear);
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  }
  bool ContinueNumbering() override {
    // Every column numbered by a sequence (BIGSERIAL) goes on after the highest copied value.
    std::vector<std::pair<std::string, std::string>> numbered;
    if (!Query("SELECT table_name, column_name FROM information_schema.columns WHERE "
               "table_schema = current_schema() AND column_default LIKE 'nextval(%'",
               {}, [&](PGresult* r, int i) {
                 numbered.emplace_back(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1));
               })) {
      return false;
    }
    for (const auto& [table, column] : numbered) {
      // setval with false makes the next nextval return exactly the value set: with a highest
      // copied id of 41 the next id is 42, and an empty table starts at 1.
      std::string sql = "SELECT setval(pg_get_serial_sequence($1, $2), COALESCE(MAX(" +
                        Quoted(column) + "), 0) + 1, false) FROM " + Quoted(table);
      // The table is quoted as pg_get_serial_sequence expects a possibly quoted name, while the
      // column is passed bare.
      if (!Query(sql, {Quoted(table), column}, [](PGresult*, int) {})) return false;
    }
    return true;
  }
  std::string Error() override {
    std::string text = conn_ ? PQerrorMessage(conn_) : "no database";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  bool Command(const std::string& sql) {
    PgResult r(PQexec(conn_, sql.c_str()), &PQclear);
    ExecStatusType status = PQresultStatus(r.get());
    // TUPLES_OK is accepted too, since some commands passed here return rows.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  bool Query(const std::string& sql, const std::vector<std::string>& params,
             const std::function<void(PGresult*, int)>& row) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PgResult r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0),
               &PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) row(r.get(), i);
    return true;
  }
  // Results arrive in text format, so each value is parsed by the column's kind; a failed unescape
  // of bytea is the only failure.
  static bool Get(PGresult* r, int row, int column, ColumnKind kind, Value* v) {
    *v = Value{};
    if (PQgetisnull(r, row, column)) return true;
    const char* text = PQgetvalue(r, row, column);
    switch (kind) {
      case ColumnKind::kInteger:
        v->kind = Value::kInteger;
        v->integer = std::strtoll(text, nullptr, 10);
        return true;
      case ColumnKind::kReal:
        v->kind = Value::kReal;
        v->real = std::strtod(text, nullptr);
        return true;
      case ColumnKind::kBytes: {
        size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        if (bytes == nullptr) return false;
        v->kind = Value::kBytes;
        v->bytes.assign(reinterpret_cast<const char*>(bytes), size);
        PQfreemem(bytes);
        return true;
      }
      default:
        v->kind = Value::kText;
        // kText and kOther keep the server's text form with its exact length, so other types pass
        // through as their text representation.
        v->bytes.assign(text, static_cast<size_t>(PQgetlength(r, row, column)));
        return true;
    }
  }

  PGconn* conn_ = nullptr;
};

// --- the copy -----------------------------------------------------------------------------

// The database as messages show it: a URI without its password.
std::string Shown(const std::string& db) {
  if (!IsPostgresUri(db)) return db;
  size_t scheme = db.find("://");
  size_t at = db.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  size_t colon = db.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return db;
  return db.substr(0, colon) + ":***" + db.substr(at);
}

// Anything that is not a PostgreSQL URI is taken as a SQLite file path; write only matters for
// SQLite.
std::unique_ptr<CopyLink> OpenLink(const std::string& db, bool write, std::string* error) {
  if (IsPostgresUri(db)) {
    auto link = std::make_unique<PostgresLink>();
    if (!link->Open(db, error)) return nullptr;
    return link;
  }
  auto link = std::make_unique<SqliteLink>();
  if (!link->Open(db, write, error)) return nullptr;
  return link;
}

// Tables in an order that inserts every referenced row before the rows referring to it.
std::vector<std::string> InsertOrder(CopyLink* target, const std::vector<std::string>& tables) {
  std::vector<std::string> order;
  std::set<std::string> placed;
  std::set<std::string> wanted(tables.begin(), tables.end());
  // Each pass places every table whose referenced tables are already placed. With uploads
  // referring to serials, one pass in name order places connections, macs, serials and then
  // uploads, because serials is placed earlier in that pass.
  while (order.size() < tables.size()) {
    bool progress = false;
    for (const std::string& table : tables) {
      if (placed.count(table)) continue;
      bool ready = true;
      for (const std::string& ref : target->References(table)) {
        // A self-reference and a reference to a table outside the copy, such as schema_version, do
        // not hold a table back.
        if (ref != table && wanted.count(ref) && !placed.count(ref)) ready = false;
      }
      if (!ready) continue;
      order.push_back(table);
      placed.insert(table);
      progress = true;
    }
    if (!progress) {  // a cycle: the rest in name order, the database will say what is wrong
      for (const std::string& table : tables) {
        if (!placed.count(table)) order.push_back(table);
      }
      break;
    }
  }
  return order;
}

// Prints the message with the command's prefix and returns exit code 1, so each failure is a
// single return statement.
int Fail(std::FILE* err, const std::string& text) {
  std::fprintf(err, "provar-server: copy: %s\n", text.c_str());
  return 1;
}

}  // namespace

int RunCopy(const std::string& from, const std::string& to, std::FILE* out, std::FILE* err) {
  // The same text on both sides would clear the source itself once the copy began.
  if (from == to) return Fail(err, "--from and --to name the same database");
  std::string error;
  // The stores check the schema: the source must be at this program's version (read-only, so a
  // missing file fails and nothing is made); the target is made, or migrated, to it.
  StoreOptions read_only;
  read_only.read_only = true;
  if (!OpenResultStore(from, read_only, &error)) {
    return Fail(err, "cannot read " + Shown(from) + ": " + error);
  }
  if (!OpenResultStore(to, StoreOptions{}, &error)) {
    return Fail(err, "cannot write " + Shown(to) + ": " + error);
  }
  std::unique_ptr<CopyLink> source = OpenLink(from, false, &error);
  if (!source) return Fail(err, "cannot read " + Shown(from) + ": " + error);
  std::unique_ptr<CopyLink> target = OpenLink(to, true, &error);
  if (!target) return Fail(err, "cannot write " + Shown(to) + ": " + error);
  if (!source->BeginSnapshot())
    return Fail(err, "cannot read " + Shown(from) + ": " + source->Error());
  if (!target->BeginWrite()) return Fail(err, "cannot write " + Shown(to) + ": " + target->Error());

  // Count also fails when the table is missing, for example when the target was made by a
  // different program.
  for (const char* table : kDataTables) {
    int64_t rows = 0;
    if (!target->Count(table, &rows)) {
      return Fail(err, Shown(to) + " has no table " + table + ": " + target->Error());
    }
    if (rows > 0) {
      return Fail(err, Shown(to) + " is not empty (" + table + ": " + std::to_string(rows) +
                           " rows): copy only into a new, empty database. Stop every server "
                           "of the source first, or copy from a backup of it.");
    }
  }

  std::vector<std::string> tables;
  for (const std::string& table : source->Tables()) {
    // schema_version is left out: the migrations already wrote it on the target.
    if (table != kSchemaTable) tables.push_back(table);
  }
  std::set<std::string> target_tables;
  for (const std::string& table : target->Tables()) target_tables.insert(table);
  for (const std::string& table : tables) {
    if (!target_tables.count(table)) {
      // The target may have extra tables; those stay as the migrations left them.
      return Fail(err, Shown(to) + " has no table " + table + " (the source's schema differs)");
    }
  }

  std::map<std::string, int64_t> copied;
  for (const std::string& table : InsertOrder(target.get(), tables)) {
    std::vector<Column> source_columns, target_columns;
    if (!source->Columns(table, &source_columns) || !target->Columns(table, &target_columns)) {
      return Fail(err, "cannot read the columns of " + table);
    }
    // The source's columns in its order, with the kinds the target keeps them as.
    std::vector<Column> columns;
    for (const Column& c : source_columns) {
      auto there = std::find_if(target_columns.begin(), target_columns.end(),
                                [&](const Column& t) { return t.name == c.name; });
      // Target columns the source lacks are simply not named in the insert.
      if (there == target_columns.end()) {
        return Fail(err, Shown(to) + ": table " + table + " has no column " + c.name);
      }
      columns.push_back({c.name, there->kind});
    }
    // Rows the migrations put in (fixed tables) make way for the source's, which are the same.
    if (!target->Clear(table) || !target->PrepareInsert(table, columns)) {
      return Fail(err, "cannot write " + table + ": " + target->Error());
    }
    int64_t rows = 0;
    bool written = true;
    // The source reads with its own column kinds, so values are parsed as it stores them, and they
    // are inserted with the target's kinds.
    bool read = source->Read(table, source_columns, [&](const Row& row) {
      written = target->Insert(columns, row);
      rows += written ? 1 : 0;
      return written;
    });
    // Checked before read, because a refused insert also makes Read return false, and the write
    // error is the one to report.
    if (!written) return Fail(err, "cannot write a row of " + table + ": " + target->Error());
    if (!read) return Fail(err, "cannot read " + table + ": " + source->Error());
    copied[table] = rows;
  }
  if (!target->ContinueNumbering())
    return Fail(err, "cannot set the numbering: " + target->Error());
  // Every table holds what the source holds, before anything is committed.
  for (const auto& [table, rows] : copied) {
    // The source is counted again in its snapshot, so rows the servers add meanwhile do not show;
    // any mismatch fails before the commit, leaving the target empty.
    int64_t there = -1, here = -1;
    if (!target->Count(table, &there) || !source->Count(table, &here) || there != rows ||
        here != rows) {
      return Fail(err, "table " + table + " has " + std::to_string(there) +
                           " rows after the copy, " + "the source " + std::to_string(here));
    }
  }
  if (!target->Commit()) return Fail(err, "cannot commit the copy: " + target->Error());
  // Only ends the source's read transaction; nothing was written there, so its result does not
  // matter.
  source->Commit();
  int64_t total = 0;
  // copied is a std::map, so the per-table lines come out in name order.
  for (const auto& [table, rows] : copied) {
    std::fprintf(out, "%s\t%" PRId64 "\n", table.c_str(), rows);
    total += rows;
  }
  std::fprintf(err, "provar-server: copied %" PRId64 " rows in %zu tables from %s to %s\n", total,
               copied.size(), Shown(from).c_str(), Shown(to).c_str());
  return 0;
}

}  // namespace provar::testserver
