/*
 * Runs the results store's SQL on a PostgreSQL server through libpq. PostgresLink prepares each
 * statement text once per server session and converts the SqlValue parameters with Bound. It
 * passes every result row to the caller's callback as a PostgresRow that reads the still-open
 * PGresult. Messages from failed prepares, runs and scripts are kept for error(). The two open
 * functions differ only in that the read-only one first switches every transaction of the session
 * to read-only.
 */
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "testserver/results/sql.h"

namespace provar::testserver {
namespace {

constexpr Oid kByteaType = 17;  // pg_type.oid of bytea

// A view of one row of a text-format result that does not own the PGresult. Run clears the result
// after the loop, so a row must not be kept past its callback.
class PostgresRow : public SqlRow {
 public:
  PostgresRow(PGresult* result, int row) : result_(result), row_(row) {}
  bool IsNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
  int64_t Int(int column) const override {
    // Results are requested in text format, so numbers arrive as decimal text and are parsed here.
    // A NULL reads as the empty string and so as 0.
    return std::strtoll(PQgetvalue(result_, row_, column), nullptr, 10);
  }
  double Real(int column) const override {
    return std::strtod(PQgetvalue(result_, row_, column), nullptr);
  }
  std::string Text(int column) const override {
    const char* value = PQgetvalue(result_, row_, column);
    if (PQftype(result_, column) == kByteaType && !IsNull(column)) {
      // Text results give BYTEA in its hex (or escape) form: back to the bytes.
      size_t size = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &size);
      if (bytes == nullptr) return {};
      std::string out(reinterpret_cast<const char*>(bytes), size);
      PQfreemem(bytes);
      return out;
    }
    return std::string(value, static_cast<size_t>(PQgetlength(result_, row_, column)));
  }

 private:
  PGresult* result_;
  int row_;
};

class PostgresLink : public SqlLink {
 public:
  explicit PostgresLink(PGconn* db) : db_(db) {}
  ~PostgresLink() override { PQfinish(db_); }

  SqlDialect dialect() const override { return SqlDialect::kPostgres; }

  bool Run(const std::string& sql, std::initializer_list<SqlValue> params,
           const RowFn& row) override {
    // When the statement cannot be prepared, the run fails with the server's message already in
    // error_.
    const std::string* name = Prepared(sql);
    if (name == nullptr) return false;
    Bound bound(params);
    PGresult* result =
        PQexecPrepared(db_, name->c_str(), static_cast<int>(bound.values.size()),
                       bound.values.data(), bound.lengths.data(), bound.formats.data(), 0);
    ExecStatusType status = PQresultStatus(result);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (ok && row) {
      for (int r = 0, n = PQntuples(result); r < n; ++r) row(PostgresRow(result, r));
    }
    if (!ok) error_ = PQresultErrorMessage(result);
    PQclear(result);
    return ok;
  }

 private:
  // Parameters in libpq's form: bytes in binary, everything else as text.
  struct Bound {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    explicit Bound(std::initializer_list<SqlValue> params);
  };

 public:
  // Runs one or more statements as a plain query, with no parameters and no preparation; any rows
  // returned are dropped.
  bool RunScript(const std::string& sql) override {
    PGresult* result = PQexec(db_, sql.c_str());
    bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) error_ = PQresultErrorMessage(result);
    PQclear(result);
    return ok;
  }

  const std::string& error() const override { return error_; }

 private:
  // Each statement is prepared on the connection once, under a name of its own.
  const std::string* Prepared(const std::string& sql) {
    // A connection that was reset (the store reconnects after a failure) has lost them.
    int backend = PQbackendPID(db_);
    // After a reconnect the backend id differs, so the map is emptied and the next statement is
    // prepared again as results_1.
    if (backend != backend_) {
      names_.clear();
      backend_ = backend;
    }
    auto found = names_.find(&sql);
    if (found != names_.end()) return &found->second;
    char name[32];
    // Names count up with the map's size, so each new text in a session gets a fresh name:
    // results_1, results_2, and so on.
    std::snprintf(name, sizeof name, "results_%zu", names_.size() + 1);
    PGresult* result = PQprepare(db_, name, sql.c_str(), 0, nullptr);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok) error_ = PQresultErrorMessage(result);
    PQclear(result);
    if (!ok) return nullptr;
    // The key is the address of the text, not its contents, so the same string object must be
    // passed each time. A failed prepare is not remembered and is tried again on the next run.
    return &names_.emplace(&sql, name).first->second;
  }

  PGconn* db_;
  std::unordered_map<const std::string*, std::string> names_;
  // The backend process id that the names in names_ belong to; it is 0 until the first Prepared
  // call.
  int backend_ = 0;
  std::string error_;
};

PostgresLink::Bound::Bound(std::initializer_list<SqlValue> params) {
  // Each parameter adds at most one text, so no reallocation can move a string whose data a
  // pointer in values already holds. Short strings keep their bytes inside the string object
  // itself.
  texts.reserve(params.size());  // the pointers below point into these
  for (const SqlValue& value : params) {
    lengths.push_back(0);
    // Format 0 is text; for text parameters libpq ignores the length and reads up to the NUL.
    formats.push_back(0);
    if (std::holds_alternative<std::monostate>(value)) {
      texts.emplace_back();
      // A null value pointer is how libpq sends SQL NULL.
      values.push_back(nullptr);
      continue;
    }
    if (const auto* b = std::get_if<SqlBytes>(&value)) {
      // Bytes go in binary form: as they are, NUL included.
      texts.push_back(b->bytes);
      values.push_back(texts.back().data());
      lengths.back() = static_cast<int>(b->bytes.size());
      formats.back() = 1;
      continue;
    }
    char number[40];
    if (const auto* i = std::get_if<int64_t>(&value)) {
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(*i));
      texts.emplace_back(number);
    } else if (const auto* d = std::get_if<double>(&value)) {
      // Seventeen significant digits let the server read back the very same double.
      std::snprintf(number, sizeof number, "%.17g", *d);
      texts.emplace_back(number);
    } else {
      texts.push_back(std::get<std::string>(value));
    }
    values.push_back(texts.back().c_str());
  }
}

}  // namespace

std::unique_ptr<SqlLink> OpenPostgresReadOnly(const std::string& uri, std::string* error) {
  PGconn* db = PQconnectdb(uri.c_str());
  if (PQstatus(db) != CONNECTION_OK) {
    if (error) *error = PQerrorMessage(db);
    PQfinish(db);
    return nullptr;
  }
  auto link = std::make_unique<PostgresLink>(db);
  // Every transaction of this connection refuses to write.
  if (!link->RunScript("SET default_transaction_read_only = on")) {
    // Returning here destroys the link, and its destructor closes the connection.
    if (error) *error = link->error();
    return nullptr;
  }
  return link;
}

}  // namespace provar::testserver

namespace provar::testserver {

std::unique_ptr<SqlLink> OpenPostgresWritable(const std::string& uri, std::string* error) {
  PGconn* db = PQconnectdb(uri.c_str());
  if (PQstatus(db) != CONNECTION_OK) {
    if (error) *error = PQerrorMessage(db);
    PQfinish(db);
    return nullptr;
  }
  return std::make_unique<PostgresLink>(db);
}

}  // namespace provar::testserver
