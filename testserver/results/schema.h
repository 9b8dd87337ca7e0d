// The tables of the results model (see results/model.h), how an upload is turned into them, and
// how they are derived afresh from every upload already stored (the migration of an existing
// database). The same SQL serves SQLite and PostgreSQL; the few spots where the two differ are
// filled in per dialect.
//
//   runs                  one per "test"/"qtest" upload: station, plan, device, time, day,
//                         outcome, first failing row, attempt (1 = first run of its unit)
//                         Texts from the wire (row names, statuses, details, meter texts,
//                         constant values as sent) are kept as bytes: BLOB / BYTEA.
//   units                 one per device, station and plan: first and latest run and outcome
//   daily_yield           per day, station and plan: units first seen that day with their
//                         first-pass and final outcomes, runs of that day and how many passed
//   daily_failures        per day, station, plan and first failing row: failed runs
//   calibrations          one per "cal" upload: station, device, time, meter name and serial
//   calibration_constants the constants of a calibration, judged or not
//   calibration_daily     per day, station and constant: count and sums of judged values
//   constant_limits       the station's constant table: nominal value and tolerance window
//   unit_failures         per day, station, plan and first failing row: units whose first
//                         failing run that was
//   line_zone             the line's time zone as UTC offsets from given instants on; every
//                         day column is a day of this zone
//   results_settings      the zone's name
//
// Runs, units (by their first run), calibrations and every aggregate keep the station's peer
// address: every station logs in with the same code, the address tells them apart.
//
// The rows of a run stay in upload_rows; a MAC's device is in macs.device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testserver/protocol/upload.h"
#include "testserver/results/model.h"
#include "testserver/results/sql.h"
#include "testserver/store/schema.h"

namespace provar::testserver {

// The schema version whose step builds the results model as it stands (step 3, the one before,
// is replaced whole by it).
inline constexpr int kResultsSchemaVersion = 4;

// One part of the results model's migration step, with what it does for progress reports.
struct ResultsStepPart {
  std::string what;
  std::string sql;
};

// The migration step of the results model, in parts: replaces its tables and indexes (those of
// an older step included), fills the constant table, and derives runs, units, calibrations and
// every aggregate from the uploads stored so far. Run once, inside the migration's transaction.
const std::vector<ResultsStepPart>& ResultsSchemaParts(SqlDialect dialect);

// A step after the model's own (kResultsSchemaVersion): a small change to the model as it
// stands, such as an index.
struct ResultsStep {
  int version = 0;
  std::string what;
  std::string sql;
};
// Those steps in order; the store's migrations run them after the model's step.
// The same SQL on both databases.
const std::vector<ResultsStep>& ResultsLaterSteps();

// Appends the results model's steps to a back end's own: step 3 as a no-op (as released it built
// tables the model's step replaces), the model's step in parts, then the later steps. Both back
// ends take them from here, so their step numbers never drift apart.
void AppendResultsSteps(SqlDialect dialect, std::vector<MigrationStep>* steps);

// Derives everything again from the stored uploads (after deleting what was derived).
const std::string& ResultsRebuildScript(SqlDialect dialect);

// The statements that turn one new upload ($1: its id) into the results model, in order.
const std::vector<std::string>& ResultsLiveStatements(SqlDialect dialect);
// Those of them that do something for an upload of `kind`, in order: a sublist of the above.
const std::vector<std::string>& ResultsLiveStatementsOf(SqlDialect dialect, UploadKind kind);
// A query (PostgreSQL) of texts, one column, that name the shared rows those statements may
// change for uploads on the connections $1 (bigint[]) of the devices $2 (bigint[]) with the
// upload words $3 (text[]): the daily rows of each connection's station and address, each
// device's unit, and the daily rows of the address where that unit was first seen. Writers
// that lock these names, in one order, before an upload do not wait for each other in a
// circle. Each lookup is one index probe, whatever the planner's statistics say.
const std::string& ResultsUploadLockNames();

// Makes `zone` the line's time zone of the database: when the database holds another, stores the
// zone's offsets and derives every day again (one transaction on a writing link). *changed tells
// whether it did.
bool ApplyLineZone(SqlLink* link, const LineZone& zone, bool* changed);
// The line's time zone the database holds (UTC when none was set).
bool ReadLineZone(SqlLink* link, LineZone* zone);

// Turns each new upload into the results model, on the store's writing connection and inside
// the transaction that stored the upload.
class ResultsRecorder {
 public:
  explicit ResultsRecorder(std::unique_ptr<SqlLink> link);
  // The upload with this id and kind has just been inserted (with its rows). False on a
  // database error (then the transaction must be rolled back).
  bool Record(int64_t upload_id, UploadKind kind);
  const std::string& error() const { return link_->error(); }

 private:
  std::unique_ptr<SqlLink> link_;
};

}  // namespace provar::testserver
