/*
 * Rewrites SQL text for one database dialect and opens read-only links. A TXT(...) mark becomes
 * encode(..., 'escape') for PostgreSQL and a plain parenthesis for SQLite. DialectText caches each
 * rewritten text for the program's life, so the result can be handed to SqlLink::Run.
 * OpenReadOnlyLink picks the back end from the form of the name it is given.
 */
#include "testserver/results_sql.h"

#include <map>
#include <mutex>

namespace provar::testserver {

std::unique_ptr<SqlLink> OpenSqliteReadOnly(const std::string& path, std::string* error);
std::unique_ptr<SqlLink> OpenPostgresReadOnly(const std::string& uri, std::string* error);

// Copies the text between marks unchanged and rewrites each marked argument. For example, "SELECT
// TXT(name) FROM t" becomes "SELECT encode(name, 'escape') FROM t" for PostgreSQL and "SELECT
// (name) FROM t" for SQLite.
std::string SqlForDialect(SqlDialect dialect, const std::string& sql) {
  static const std::string kMark = "TXT(";
  std::string out;
  size_t at = 0;
  for (size_t found; (found = sql.find(kMark, at)) != std::string::npos;) {
    out.append(sql, at, found - at);
    size_t inner = found + kMark.size();
    size_t end = inner;
    // Depth starts at 1 for the mark's own parenthesis, so inner pairs such as TXT(f(a)) are kept
    // whole and only the matching ')' ends the argument.
    for (int depth = 1; end < sql.size(); ++end) {
      if (sql[end] == '(') ++depth;
      if (sql[end] == ')' && --depth == 0) break;
    }
    // The recursion rewrites any TXT inside the argument as well.
    std::string argument = SqlForDialect(dialect, sql.substr(inner, end - inner));
    out += dialect == SqlDialect::kPostgres ? "encode(" + argument + ", 'escape')"
                                            : "(" + argument + ")";
    at = end + 1;
  }
  if (at < sql.size()) out.append(sql, at, std::string::npos);
  return out;
}

const std::string& DialectText(SqlDialect dialect, const std::string& sql) {
  static std::mutex mutex;
  // Keyed by the string's address, not its text, so callers must pass long-lived strings. Entries
  // in a std::map keep their place when others are added, so a returned reference stays valid.
  static std::map<std::pair<SqlDialect, const std::string*>, std::string> texts;
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(dialect, &sql);
  auto found = texts.find(key);
  if (found == texts.end()) found = texts.emplace(key, SqlForDialect(dialect, sql)).first;
  return found->second;
}

std::unique_ptr<SqlLink> OpenReadOnlyLink(const std::string& db, std::string* error) {
  // The same test as the store's (pg_store.h), which this library cannot link against.
  const bool postgres = db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
  return postgres ? OpenPostgresReadOnly(db, error) : OpenSqliteReadOnly(db, error);
}

}  // namespace provar::testserver
