/*
 * Rewrites the TXT( and BYTES( marks of shared SQL into each dialect's form and caches the result
 * for the program's life. It also opens read-only, writable and schema-checked links, telling a
 * PostgreSQL URI from a SQLite path by its prefix. The schema check feeds the store's CheckSchema
 * through an adapter that reads the version table over the link.
 */
#include "testserver/results/sql.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "testserver/store/schema.h"

namespace provar::testserver {

std::unique_ptr<SqlLink> OpenSqliteReadOnly(const std::string& path, std::string* error);
std::unique_ptr<SqlLink> OpenPostgresReadOnly(const std::string& uri, std::string* error);
std::unique_ptr<SqlLink> OpenSqliteWritable(const std::string& path, std::string* error);
std::unique_ptr<SqlLink> OpenPostgresWritable(const std::string& uri, std::string* error);

namespace {

// The next TXT( or BYTES( from `at` on; npos when there is none.
size_t NextMark(const std::string& sql, size_t at, bool* bytes) {
  // If neither mark is found, both are npos, so the min is npos and *bytes is false. Neither mark
  // contains the other, so each is found only as itself.
  size_t text = sql.find("TXT(", at);
  size_t raw = sql.find("BYTES(", at);
  *bytes = raw < text;
  return std::min(text, raw);
}

}  // namespace

// Text outside the marks is copied as it is. Each mark's argument runs to its matching close
// parenthesis and is rewritten recursively, so nested marks are converted too. For example,
// BYTES(TXT(a)) on PostgreSQL becomes (encode(a, 'escape')).
std::string SqlForDialect(SqlDialect dialect, const std::string& sql) {
  std::string out;
  size_t at = 0;
  bool bytes = false;
  for (size_t found; (found = NextMark(sql, at, &bytes)) != std::string::npos;) {
    out.append(sql, at, found - at);
    // 6 and 4 are the lengths of "BYTES(" and "TXT(", so inner is the argument's first character.
    size_t inner = found + (bytes ? 6 : 4);
    size_t end = inner;
    for (int depth = 1; end < sql.size(); ++end) {
      if (sql[end] == '(') ++depth;
      if (sql[end] == ')' && --depth == 0) break;
    }
    std::string argument = SqlForDialect(dialect, sql.substr(inner, end - inner));
    if (bytes) {
      out += dialect == SqlDialect::kPostgres ? "(" + argument + ")"
                                              : "CAST(" + argument + " AS BLOB)";
    } else {
      out += dialect == SqlDialect::kPostgres ? "encode(" + argument + ", 'escape')"
                                              : "(" + argument + ")";
    }
    // Resumes just past the matching close parenthesis, so the converted mark is not copied again.
    at = end + 1;
  }
  if (at < sql.size()) out.append(sql, at, std::string::npos);
  return out;
}

bool SqlLink::RunEach(const std::vector<std::string>& sqls,
                      std::initializer_list<SqlValue> params) {
  for (const std::string& sql : sqls) {
    if (!Run(sql, params)) return false;
  }
  return true;
}

// The cache key is the address of `sql`, not its text. Callers must pass strings that live as long
// as the program, and equal texts at different addresses get separate entries. std::map never
// moves its nodes, so the returned reference stays valid after the lock is released.
const std::string& DialectText(SqlDialect dialect, const std::string& sql) {
  static std::mutex mutex;
  static std::map<std::pair<SqlDialect, const std::string*>, std::string> texts;
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(dialect, &sql);
  auto found = texts.find(key);
  if (found == texts.end()) found = texts.emplace(key, SqlForDialect(dialect, sql)).first;
  return found->second;
}

namespace {

// The schema check of schema.h over a read-only link.
class LinkSchema : public SchemaConnection {
 public:
  explicit LinkSchema(SqlLink* link) : link_(link) {}
  bool Exec(const char* sql) override { return link_->RunScript(sql); }
  bool ReadVersion(bool* present, int* version) override {
    static const std::string kSqliteTables =
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'), "
        "(SELECT COUNT(*) FROM sqlite_master WHERE name = 'serials')";
    static const std::string kPostgresTables =
        "SELECT CASE WHEN to_regclass('schema_version') IS NULL THEN 0 ELSE 1 END, 0";
    static const std::string kVersion = "SELECT version FROM schema_version";
    *present = false;
    *version = 0;
    bool postgres = link_->dialect() == SqlDialect::kPostgres;
    int64_t has_version = 0, has_serials = 0;
    if (!link_->Run(postgres ? kPostgresTables : kSqliteTables, {}, [&](const SqlRow& r) {
          has_version = r.Int(0);
          has_serials = r.Int(1);
        })) {
      return false;
    }
    // A SQLite file with a serials table but no schema_version counts as version 1. The PostgreSQL
    // query always gives 0 in that column, so it never makes this inference.
    if (has_serials > 0) *version = 1;  // written before versions were recorded
    if (has_version == 0) return true;
    // If schema_version exists but has no row, *present stays false and the version stays at what
    // was set above.
    return link_->Run(kVersion, {}, [&](const SqlRow& r) {
      *present = true;
      *version = static_cast<int>(r.Int(0));
    });
  }
  std::string LastError() override { return link_->error(); }

 private:
  SqlLink* link_;
};

}  // namespace

std::unique_ptr<SqlLink> OpenCheckedReadOnlyLink(const std::string& db, std::string* error) {
  auto link = OpenReadOnlyLink(db, error);
  if (!link) return nullptr;
  LinkSchema schema(link.get());
  bool postgres = link->dialect() == SqlDialect::kPostgres;
  std::string problem;
  // The migration list is chosen by the link's dialect, so the expected version is that back end's
  // own.
  if (!CheckSchema(&schema, postgres ? PostgresMigrations() : SqliteMigrations(), &problem)) {
    if (error) *error = problem;
    return nullptr;
  }
  return link;
}

std::unique_ptr<SqlLink> OpenWritableLink(const std::string& db, std::string* error) {
  // rfind(prefix, 0) == 0 is a starts-with test: any other string is opened as a SQLite path.
  const bool postgres = db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
  return postgres ? OpenPostgresWritable(db, error) : OpenSqliteWritable(db, error);
}

std::unique_ptr<SqlLink> OpenReadOnlyLink(const std::string& db, std::string* error) {
  // The same test as the store's (store/pg_store.h), which this library cannot link against.
  const bool postgres = db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
  return postgres ? OpenPostgresReadOnly(db, error) : OpenSqliteReadOnly(db, error);
}

}  // namespace provar::testserver
