// The PostgreSQL schema, step by step. Append new steps; never edit a released one.
//
// Texts that come from the wire are BYTEA: a station may send any byte, NUL included, and
// PostgreSQL's TEXT holds neither NUL nor bytes invalid in the database's encoding.
#include <iterator>
#include <vector>

#include "testserver/results/schema.h"
#include "testserver/store/schema.h"

namespace provar::testserver {
namespace {

const MigrationStep kFixedSteps[] = {
    // 1: allocations, connections and uploads with their rows.
    {1, R"sql(
CREATE TABLE connections(
  id BIGSERIAL PRIMARY KEY,
  station BYTEA NOT NULL,
  module BYTEA NOT NULL,
  version BYTEA NOT NULL,
  peer TEXT NOT NULL,
  opened_at BIGINT NOT NULL,
  device BIGINT);
CREATE TABLE serials(
  serial BIGINT PRIMARY KEY,
  connection BIGINT NOT NULL REFERENCES connections(id),
  allocated_at BIGINT NOT NULL);
CREATE TABLE macs(
  mac BIGINT PRIMARY KEY,
  connection BIGINT NOT NULL REFERENCES connections(id),
  device BIGINT,
  allocated_at BIGINT NOT NULL);
CREATE TABLE uploads(
  id BIGSERIAL PRIMARY KEY,
  kind TEXT NOT NULL,
  device BIGINT NOT NULL,
  connection BIGINT NOT NULL REFERENCES connections(id),
  received_at BIGINT NOT NULL,
  line BYTEA NOT NULL);
CREATE TABLE upload_rows(
  upload BIGINT NOT NULL REFERENCES uploads(id),
  position BIGINT NOT NULL,
  name BYTEA NOT NULL,
  status BYTEA NOT NULL,
  details BYTEA NOT NULL,
  value BYTEA NOT NULL,
  PRIMARY KEY(upload, position));
CREATE INDEX macs_by_device ON macs(device);
CREATE INDEX macs_by_connection ON macs(connection);
CREATE INDEX uploads_by_device ON uploads(device);
)sql"},
    // 2: the first results model. Step 3 replaces it whole, so a database still at 1 goes
    // straight to 3 (as it was released, this step built the tables that 3 drops).
    {2, "SELECT 1"},
};

}  // namespace

// Then the results model's steps (AppendResultsSteps).
std::span<const MigrationStep> PostgresMigrations() {
  static const std::vector<MigrationStep> steps = [] {
    std::vector<MigrationStep> list(std::begin(kFixedSteps), std::end(kFixedSteps));
    AppendResultsSteps(SqlDialect::kPostgres, &list);
    return list;
  }();
  return steps;
}

}  // namespace provar::testserver
