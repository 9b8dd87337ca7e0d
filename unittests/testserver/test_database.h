// One empty database of either back end for a test: a SQLite file in a fresh folder, or a new
// database in the PostgreSQL cluster that PROVAR_TEST_PG_URI names (scripts/with-postgres.sh),
// dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testserver/store/result_store.h"
#include "unittests/testserver/temp_dir.h"

namespace provar::testserver {

enum class StoreKind { kSqlite, kPostgres };

class TestDatabase {
 public:
  explicit TestDatabase(StoreKind kind);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // False for PostgreSQL when no test cluster is named (the test then skips).
  bool available() const { return !db_.empty(); }
  StoreKind kind() const { return kind_; }
  // What --db takes: the file's path or the database's URI.
  const std::string& db() const { return db_; }
  // A name of this back end that names nothing yet.
  std::string Missing() const;

  std::unique_ptr<ResultStore> Open(const StoreOptions& options = {}) const;
  // Runs SQL on the database directly, past the store.
  bool Exec(const std::string& sql) const;

 private:
  StoreKind kind_;
  TempDir dir_;
  std::string db_;
  std::string name_;  // PostgreSQL: the database's name
};

// Parameter names for the test tables: "Sqlite", "Postgres".
std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info);

// Skips the test when its database is not available.
#define SKIP_WITHOUT(database)                                \
  if (!(database).available())                                \
  GTEST_SKIP() << "PROVAR_TEST_PG_URI is not set (run under " \
                  "scripts/with-postgres.sh)"

}  // namespace provar::testserver
