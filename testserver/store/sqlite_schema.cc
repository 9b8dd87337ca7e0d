// The SQLite schema, step by step. Append new steps; never edit a released one.
#include <iterator>
#include <vector>

#include "testserver/results/schema.h"
#include "testserver/store/schema.h"

namespace provar::testserver {
namespace {

const MigrationStep kFixedSteps[] = {
    // 1: allocations, connections and uploads with their rows. Databases written before
    // versions were recorded have exactly these tables; IF NOT EXISTS adopts them.
    {1, R"sql(
CREATE TABLE IF NOT EXISTS connections(
  id INTEGER PRIMARY KEY,
  station TEXT NOT NULL,
  module TEXT NOT NULL,
  version TEXT NOT NULL,
  peer TEXT NOT NULL,
  opened_at INTEGER NOT NULL,
  device INTEGER);
CREATE TABLE IF NOT EXISTS serials(
  serial INTEGER PRIMARY KEY,
  connection INTEGER NOT NULL REFERENCES connections(id),
  allocated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS macs(
  mac INTEGER PRIMARY KEY,
  connection INTEGER NOT NULL REFERENCES connections(id),
  device INTEGER,
  allocated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  device INTEGER NOT NULL,
  connection INTEGER NOT NULL REFERENCES connections(id),
  received_at INTEGER NOT NULL,
  line TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS upload_rows(
  upload INTEGER NOT NULL REFERENCES uploads(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  details TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(upload, position));
CREATE INDEX IF NOT EXISTS macs_by_device ON macs(device);
CREATE INDEX IF NOT EXISTS macs_by_connection ON macs(connection);
CREATE INDEX IF NOT EXISTS uploads_by_device ON uploads(device);
)sql"},
    // 2: the first results model. Step 3 replaces it whole, so a database still at 1 goes
    // straight to 3 (as it was released, this step built the tables that 3 drops).
    {2, "SELECT 1"},
};

}  // namespace

// Then the results model's steps (AppendResultsSteps).
std::span<const MigrationStep> SqliteMigrations() {
  static const std::vector<MigrationStep> steps = [] {
    std::vector<MigrationStep> list(std::begin(kFixedSteps), std::end(kFixedSteps));
    AppendResultsSteps(SqlDialect::kSqlite, &list);
    return list;
  }();
  return steps;
}

}  // namespace provar::testserver
