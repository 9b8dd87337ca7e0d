/*
 * Sets up one empty database per test on either back end, gives tests direct SQL access to it, and
 * removes it afterwards. For SQLite the constructor only records a file path inside the temporary
 * folder. For PostgreSQL it connects to the cluster named in the environment, drops and recreates
 * a database with a unique name, and records that database's URI only when both statements
 * succeed. The destructor drops that database again. Open and Exec report problems as gtest
 * failures and return, so callers see a null store or false.
 */
#include "unittests/testserver/test_database.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "testserver/store/pg_store.h"
#include "testserver/store/store_open.h"

namespace provar::testserver {
namespace {

const char* ClusterUri() { return std::getenv("PROVAR_TEST_PG_URI"); }

bool ExecOn(const std::string& uri, const std::string& sql) {
  PGconn* conn = PQconnectdb(uri.c_str());
  bool ok = false;
  if (PQstatus(conn) == CONNECTION_OK) {
    // Discards server notices, such as the one DROP DATABASE IF EXISTS emits when nothing exists,
    // which would otherwise be printed to stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    // Accepting PGRES_TUPLES_OK as well lets Exec run statements that return rows, not just
    // commands.
    ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    PQclear(result);
  } else {
    ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn);
  }
  PQfinish(conn);
  return ok;
}

}  // namespace

TestDatabase::TestDatabase(StoreKind kind) : kind_(kind) {
  if (kind == StoreKind::kSqlite) {
    db_ = dir_.File("store.db");
    return;
  }
  if (ClusterUri() == nullptr) return;
  // The pid keeps names distinct across processes sharing the cluster, and the counter keeps them
  // distinct within one process, e.g. provar_test_4242_0 and then provar_test_4242_1.
  static std::atomic<int> counter{0};
  name_ = "provar_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  // Dropping first clears a leftover database from an earlier process that had the same pid. If
  // either statement fails, db_ stays empty and available() reports false.
  if (ExecOn(ClusterUri(), "DROP DATABASE IF EXISTS " + name_) &&
      ExecOn(ClusterUri(), "CREATE DATABASE " + name_)) {
    db_ = PostgresUriWithDatabase(ClusterUri(), name_);
  }
}

TestDatabase::~TestDatabase() {
  // Only a database this object actually created is dropped. WITH (FORCE) ends connections still
  // open to it, which would otherwise block the drop.
  if (!name_.empty() && !db_.empty()) {
    ExecOn(ClusterUri(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
}

std::string TestDatabase::Missing() const {
  if (kind_ == StoreKind::kSqlite) return dir_.File("typo.db");
  // Names a sibling database in the same cluster, which the constructor never creates.
  return PostgresUriWithDatabase(ClusterUri(), name_ + "_typo");
}

std::unique_ptr<ResultStore> TestDatabase::Open(const StoreOptions& options) const {
  std::string error;
  auto store = OpenResultStore(db_, options, &error);
  // The failure is recorded but the test continues, so the returned store may be null.
  EXPECT_TRUE(store) << error;
  return store;
}

bool TestDatabase::Exec(const std::string& sql) const {
  if (kind_ == StoreKind::kPostgres) return ExecOn(db_, sql);
  sqlite3* db = nullptr;
  // If the open fails, the && skips the exec and errmsg reports the open error. Close runs either
  // way because sqlite3_open can return a handle even on failure.
  bool ok = sqlite3_open(db_.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  return ok;
}

std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kSqlite ? "Sqlite" : "Postgres";
}

}  // namespace provar::testserver
