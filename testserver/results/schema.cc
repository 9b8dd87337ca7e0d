/*
 * Builds, as SQL text for SQLite and PostgreSQL, the derived results tables and the statements
 * that fill them from uploads, upload_rows and connections. Each statement is a template whose
 * {name} marks Fill replaces from the list Vars gives, before the text passes through
 * SqlForDialect. Two paths fill the same tables: the rebuild clears them and derives everything
 * from all stored uploads, and the live statements, run for each new upload with its id as $1,
 * update runs, units, daily counts and calibration statistics one upload at a time in a fixed
 * order. Migration steps create the tables and run the rebuild once; a change of the line's time
 * zone reruns the rebuild inside one transaction. Each dialect's texts are built once and held in
 * function-local statics.
 */
#include "testserver/results/schema.h"

#include <cstdio>
#include <vector>

#include "testserver/results/model.h"

namespace provar::testserver {
namespace {

// The dialect's fragments for the templates; `postgres` picks between whole alternative forms
// where one fragment is not enough, and `which` is handed to SqlForDialect.
struct Dialect {
  const char* id;          // an integer key the database numbers itself
  // SQLite's MIN with two arguments is a scalar function like PostgreSQL's LEAST, so {smaller} and
  // {larger} compare two values, not a column.
  const char* smaller;     // the smaller of two values
  const char* larger;      // the larger of two values
  const char* bytes;       // the type of bytes from the wire
  const char* name_bytes;  // l.name of the constant table as bytes (compared with the wire's)
  const char* address;     // the peer address of connection c, without its port
  bool postgres;
  SqlDialect which;
};

const Dialect kSqlite{
    "INTEGER PRIMARY KEY",
    "MIN",
    "MAX",
    "BLOB",
    "CAST(l.name AS BLOB)",
    "CASE WHEN instr(c.peer, ':') > 0 THEN substr(c.peer, 1, instr(c.peer, ':') - 1) "
    "ELSE c.peer END",
    false,
    SqlDialect::kSqlite};
const Dialect kPostgres{"BIGSERIAL PRIMARY KEY",
                        "LEAST",
                        "GREATEST",
                        "BYTEA",
                        "convert_to(l.name, 'UTF8')",
                        "split_part(c.peer, ':', 1)",
                        true,
                        SqlDialect::kPostgres};

// The day of the line's time zone of instant `t`: the zone's offsets are in line_zone (none:
// UTC).
std::string DayOf(const std::string& t) {
  // Adds the offset of the latest line_zone entry starting at or before t, 0 when there is none,
  // then divides by 86,400,000 ms per day: t = 86,000,000 with an offset of 3,600,000 gives
  // 89,600,000 / 86,400,000 = day 1, while in UTC it is still day 0.
  return "((" + t + " + COALESCE((SELECT z.offset_ms FROM line_zone z WHERE z.from_ms <= " + t +
         " ORDER BY z.from_ms DESC LIMIT 1), 0)) / 86400000)";
}

// Replaces every "{name}" of `text` by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& vars,
                 SqlDialect dialect) {
  // Names are applied in list order, so marks inside a value are filled by the names that come
  // after it; `at` then skips past each inserted value, so a value holding its own key is not
  // replaced again.
  for (const auto& [name, value] : vars) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return SqlForDialect(dialect, text);
}

// A stored calibration value as a number, NULL when its text is not a plain decimal number of a
// sane size with a finite value (nan, inf, 1e999, over-long texts): those are kept as sent and
// judged out of window.
std::string Number(const Dialect& d, const std::string& column) {
  // The length bound is tested before any pattern or cast, so an over-long text is NULL whatever
  // its digits.
  const std::string longest = std::to_string(kLongestNumberText);
  if (d.postgres) {
    // The pattern allows spaces, a sign, digits with an optional point or a point and digits, and
    // an exponent of at most two digits, so "1e999" and "nan" never reach the cast.
    return "(CASE WHEN LENGTH(" + column + ") <= " + longest + " AND " + column +
           " ~ '^ *[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]{1,2})? *$' THEN CAST(" +
           column + " AS DOUBLE PRECISION) END)";
  }
  // SQLite has no such pattern: the text must hold a digit and no character but digits, e, E,
  // point, plus, space and minus, and the cast value must stay within that bound, so "nan" (no
  // digit) and "1e999" (infinite once cast) give NULL.
  return "(CASE WHEN LENGTH(" + column + ") <= " + longest + " AND " + column +
         " GLOB '*[0-9]*' AND " + column + " NOT GLOB '*[^0-9eE.+ -]*' AND ABS(CAST(" + column +
         " AS REAL)) <= 1.7976931348623157e308 THEN CAST(" + column + " AS REAL) END)";
}

// Joins kDefaultSerials with ", " for the IN lists below.
std::string SerialList() {
  std::string list;
  for (uint64_t serial : kDefaultSerials) {
    if (!list.empty()) list += ", ";
    list += std::to_string(serial);
  }
  return list;
}

// `column` is a serial a unit may be made of / a default serial (never merged into a unit).
std::string IsUnit(const std::string& column) { return column + " NOT IN (" + SerialList() + ")"; }
// The exact complement of IsUnit; runs of these devices are never grouped by serial, each becoming
// a unit of its own.
std::string IsDefault(const std::string& column) { return column + " IN (" + SerialList() + ")"; }

// Every table kTables creates is dropped first, so the schema step starts from none of them
// whatever existed before.
const char* kDropTables = R"sql(
DROP TABLE IF EXISTS unit_failures;
DROP TABLE IF EXISTS line_zone;
DROP TABLE IF EXISTS results_settings;
DROP TABLE IF EXISTS calibration_daily;
DROP TABLE IF EXISTS calibration_constants;
DROP TABLE IF EXISTS calibrations;
DROP TABLE IF EXISTS daily_failures;
DROP TABLE IF EXISTS daily_yield;
DROP TABLE IF EXISTS units;
DROP TABLE IF EXISTS runs;
DROP TABLE IF EXISTS constant_limits;
)sql";

// Wire texts ({bytes}) are kept as the bytes the station sent.
const char* kTables = R"sql(
CREATE TABLE constant_limits(
  position INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  nominal DOUBLE PRECISION NOT NULL,
  low DOUBLE PRECISION NOT NULL,
  high DOUBLE PRECISION NOT NULL,
  hr INTEGER NOT NULL);
CREATE TABLE runs(
  id {id},
  upload BIGINT NOT NULL UNIQUE,
  station TEXT NOT NULL,
  address TEXT NOT NULL,
  plan TEXT NOT NULL,
  device BIGINT NOT NULL,
  time_ms BIGINT NOT NULL,
  day BIGINT NOT NULL,
  row_count BIGINT NOT NULL,
  passed INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  failed_position BIGINT,
  failed_name {bytes},
  failed_status {bytes},
  failed_details {bytes},
  attempt BIGINT NOT NULL);
CREATE INDEX runs_by_device ON runs(device, time_ms);
CREATE INDEX runs_by_time ON runs(time_ms);
CREATE INDEX runs_by_failure ON runs(failed_name, time_ms);
CREATE INDEX runs_by_address ON runs(address, time_ms);
CREATE TABLE units(
  id {id},
  station TEXT NOT NULL,
  plan TEXT NOT NULL,
  device BIGINT NOT NULL,
  address TEXT NOT NULL,
  first_run BIGINT NOT NULL,
  first_day BIGINT NOT NULL,
  first_passed INTEGER NOT NULL,
  last_run BIGINT NOT NULL,
  last_passed INTEGER NOT NULL,
  runs BIGINT NOT NULL,
  failed_run BIGINT);
CREATE UNIQUE INDEX units_by_device ON units(station, plan, device) WHERE {unit_device};
CREATE INDEX units_by_first_day ON units(first_day);
CREATE TABLE daily_yield(
  day BIGINT NOT NULL,
  station TEXT NOT NULL,
  address TEXT NOT NULL,
  plan TEXT NOT NULL,
  units BIGINT NOT NULL,
  first_passed BIGINT NOT NULL,
  last_passed BIGINT NOT NULL,
  runs BIGINT NOT NULL,
  passed_runs BIGINT NOT NULL,
  PRIMARY KEY(day, station, address, plan));
CREATE TABLE daily_failures(
  day BIGINT NOT NULL,
  station TEXT NOT NULL,
  address TEXT NOT NULL,
  plan TEXT NOT NULL,
  name {bytes} NOT NULL,
  runs BIGINT NOT NULL,
  PRIMARY KEY(day, station, address, plan, name));
CREATE TABLE unit_failures(
  day BIGINT NOT NULL,
  station TEXT NOT NULL,
  address TEXT NOT NULL,
  plan TEXT NOT NULL,
  name {bytes} NOT NULL,
  units BIGINT NOT NULL,
  PRIMARY KEY(day, station, address, plan, name));
CREATE TABLE line_zone(
  from_ms BIGINT PRIMARY KEY,
  offset_ms BIGINT NOT NULL);
CREATE TABLE results_settings(
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE calibrations(
  id {id},
  upload BIGINT NOT NULL UNIQUE,
  station TEXT NOT NULL,
  address TEXT NOT NULL,
  device BIGINT NOT NULL,
  time_ms BIGINT NOT NULL,
  day BIGINT NOT NULL,
  meter_name {bytes} NOT NULL,
  meter_serial {bytes} NOT NULL);
CREATE INDEX calibrations_by_device ON calibrations(device, time_ms);
CREATE TABLE calibration_constants(
  calibration BIGINT NOT NULL,
  position INTEGER NOT NULL,
  value DOUBLE PRECISION,
  text {bytes} NOT NULL,
  judged INTEGER NOT NULL,
  outside INTEGER NOT NULL,
  time_ms BIGINT NOT NULL,
  device BIGINT NOT NULL,
  PRIMARY KEY(calibration, position));
CREATE INDEX calibration_constants_by_time
  ON calibration_constants(position, judged, time_ms, value, device);
CREATE TABLE calibration_daily(
  day BIGINT NOT NULL,
  station TEXT NOT NULL,
  address TEXT NOT NULL,
  position INTEGER NOT NULL,
  count BIGINT NOT NULL,
  sum DOUBLE PRECISION NOT NULL,
  sum_squares DOUBLE PRECISION NOT NULL,
  min DOUBLE PRECISION,
  max DOUBLE PRECISION,
  outside BIGINT NOT NULL,
  not_numbers BIGINT NOT NULL,
  PRIMARY KEY(day, station, address, position));
)sql";

// The run of each "test"/"qtest" upload that {filter} selects. A run passes when it has rows
// and every one is Passed; its first failing row is its first row that is not.
const char* kInsertRuns = R"sql(
INSERT INTO runs(upload, station, address, plan, device, time_ms, day, row_count, passed, outcome,
                 failed_position, failed_name, failed_status, failed_details, attempt)
SELECT u.id, TXT(c.station), {address}, u.kind, u.device, u.received_at, {day_u},
       (SELECT COUNT(*) FROM upload_rows r WHERE r.upload = u.id),
       CASE WHEN f.position IS NULL AND EXISTS (SELECT 1 FROM upload_rows r WHERE r.upload = u.id)
            THEN 1 ELSE 0 END,
       CASE WHEN f.position IS NULL AND EXISTS (SELECT 1 FROM upload_rows r WHERE r.upload = u.id)
            THEN '{outcome_passed}'
            WHEN f.position IS NOT NULL AND NOT EXISTS (
              SELECT 1 FROM upload_rows r WHERE r.upload = u.id
              AND BYTES(r.status) NOT IN (BYTES('{passed}'), BYTES('{warning}')))
            THEN '{outcome_warning}'
            ELSE '{outcome_failed}' END,
       f.position, BYTES(f.name), BYTES(f.status), BYTES(f.details), {attempt}
FROM uploads u JOIN connections c ON c.id = u.connection
LEFT JOIN upload_rows f ON f.upload = u.id AND f.position = (
  SELECT MIN(r.position) FROM upload_rows r WHERE r.upload = u.id
  AND BYTES(r.status) <> BYTES('{passed}'))
WHERE u.kind IN ('test', 'qtest') AND {filter}
ORDER BY u.id)sql";

// The {attempt} of kInsertRuns for one new upload: 1 for a default serial, otherwise one more than
// the runs already counted in the unit's row, 0 when there is none yet, so a device's third run is
// attempt 3. In that same statement a run with no rows gets passed = 0 and the failed outcome, and
// one whose rows other than Passed are all Warning gets the warning outcome.
const char* kAttemptLive =
    "1 + CASE WHEN {default_u} THEN 0 ELSE COALESCE((SELECT n.runs FROM units n WHERE "
    "n.station = TXT(c.station) AND n.plan = u.kind AND n.device = u.device AND {unit_n}), 0) "
    "END";
// The rebuild numbers all runs at once: within each station, plan and device the upload with the
// smallest id is 1, the next 2, and so on; a default serial is 1 every time, as in kAttemptLive.
const char* kAttemptAll =
    "CASE WHEN {default_u} THEN 1 ELSE ROW_NUMBER() OVER (PARTITION BY TXT(c.station), u.kind, "
    "u.device ORDER BY u.id) END";

// The calibration record of each "cal" upload that {filter} selects, then its constants.
const char* kInsertCalibrations = R"sql(
INSERT INTO calibrations(upload, station, address, device, time_ms, day, meter_name,
                         meter_serial)
SELECT u.id, TXT(c.station), {address}, u.device, u.received_at, {day_u},
       COALESCE((SELECT BYTES(r.value) FROM upload_rows r WHERE r.upload = u.id
                 AND BYTES(r.name) = BYTES('Meter Name')
                 ORDER BY r.position LIMIT 1), BYTES('')),
       COALESCE((SELECT BYTES(r.value) FROM upload_rows r WHERE r.upload = u.id
                 AND BYTES(r.name) = BYTES('Meter Serial') ORDER BY r.position LIMIT 1), BYTES(''))
FROM uploads u JOIN connections c ON c.id = u.connection
WHERE u.kind = 'cal' AND {filter}
ORDER BY u.id)sql";

// A unit without the HR path uploads its sixteen HR constants as zero: those are not judged.
// A value that is no number is judged, and out of its window. {hr_upload} names the upload
// whose HR constants are looked at: for one new upload its own id, so that the check is one
// index lookup however large upload_rows is and whatever the planner's statistics say.
const char* kInsertConstants = R"sql(
INSERT INTO calibration_constants(calibration, position, value, text, judged, outside, time_ms,
                                  device)
SELECT k.id, l.position, {value}, BYTES(r.value), CASE WHEN l.hr = 0 OR EXISTS (
         SELECT 1 FROM upload_rows h JOIN constant_limits hl ON {hl_name} = BYTES(h.name)
         WHERE h.upload = {hr_upload} AND hl.hr = 1 AND ({hvalue} IS NULL OR {hvalue} <> 0))
         THEN 1 ELSE 0 END,
       CASE WHEN {value} IS NULL OR {value} < l.low OR {value} > l.high THEN 1 ELSE 0 END,
       k.time_ms, k.device
FROM calibrations k JOIN upload_rows r ON r.upload = k.upload{value_join}
JOIN constant_limits l ON {l_name} = BYTES(r.name)
WHERE {kfilter}
ON CONFLICT (calibration, position) DO NOTHING)sql";

// --- kept up to date with each new upload ($1: its id) ---
const char* kDailyRuns = R"sql(
INSERT INTO daily_yield(day, station, address, plan, units, first_passed, last_passed, runs,
                        passed_runs)
SELECT day, station, address, plan, 0, 0, 0, 1, passed FROM runs WHERE upload = $1
ON CONFLICT (day, station, address, plan) DO UPDATE SET runs = daily_yield.runs + 1,
  passed_runs = daily_yield.passed_runs + excluded.passed_runs)sql";

// A retest changes its unit's final outcome, counted on the day the unit was first seen.
const char* kRetestFinal = R"sql(
UPDATE daily_yield SET last_passed = last_passed + (
  SELECT r.passed - n.last_passed FROM runs r JOIN units n
    ON n.station = r.station AND n.plan = r.plan AND n.device = r.device AND {unit_n}
  WHERE r.upload = $1 AND r.attempt > 1)
WHERE (day, station, address, plan) IN (
  SELECT n.first_day, n.station, n.address, n.plan FROM runs r JOIN units n
    ON n.station = r.station AND n.plan = r.plan AND n.device = r.device AND {unit_n}
  WHERE r.upload = $1 AND r.attempt > 1))sql";

// Only for a retest (attempt > 1) of a device that is not a default serial: counts the run, makes
// it the unit's last and takes its outcome, while COALESCE keeps failed_run at the unit's first
// failing run once one is set.
const char* kRetestUnit = R"sql(
UPDATE units SET runs = runs + 1,
  last_run = (SELECT r.id FROM runs r WHERE r.upload = $1),
  last_passed = (SELECT r.passed FROM runs r WHERE r.upload = $1),
  failed_run = COALESCE(failed_run, (SELECT CASE WHEN r.failed_name IS NOT NULL THEN r.id END
                                     FROM runs r WHERE r.upload = $1))
WHERE {unit_device} AND (station, plan, device) IN (
  SELECT r.station, r.plan, r.device FROM runs r WHERE r.upload = $1 AND r.attempt > 1))sql";

// A first run (attempt 1) adds a unit on its own day, its outcome counted both as first-pass and,
// until a retest changes it, as final; kDailyRuns has already counted it among that day's runs, so
// the row exists by now.
const char* kDailyNewUnit = R"sql(
INSERT INTO daily_yield(day, station, address, plan, units, first_passed, last_passed, runs,
                        passed_runs)
SELECT day, station, address, plan, 1, passed, passed, 0, 0 FROM runs
WHERE upload = $1 AND attempt = 1
ON CONFLICT (day, station, address, plan) DO UPDATE SET units = daily_yield.units + 1,
  first_passed = daily_yield.first_passed + excluded.first_passed,
  last_passed = daily_yield.last_passed + excluded.last_passed)sql";

// The unit's row starts with this run as both first and last. A default serial is always attempt
// 1, so each of its runs makes a row of its own, which the partial unique index on units leaves
// out.
const char* kNewUnit = R"sql(
INSERT INTO units(station, plan, device, address, first_run, first_day, first_passed, last_run,
                  last_passed, runs, failed_run)
SELECT station, plan, device, address, id, day, passed, id, passed, 1,
       CASE WHEN failed_name IS NOT NULL THEN id END FROM runs
WHERE upload = $1 AND attempt = 1)sql";

// Counts each failing run under its first failing row's name, per day, station, address and plan;
// a run failed by Warning rows alone is counted too, having a first row that is not Passed.
const char* kDailyFailure = R"sql(
INSERT INTO daily_failures(day, station, address, plan, name, runs)
SELECT day, station, address, plan, failed_name, 1 FROM runs
WHERE upload = $1 AND failed_name IS NOT NULL
ON CONFLICT (day, station, address, plan, name) DO UPDATE SET runs = daily_failures.runs + 1)sql";

// A unit is counted once among failures: on its first failing run, by that run's first failing
// row. Runs before its unit's record is updated (kRetestUnit sets failed_run).
const char* kUnitFailure = R"sql(
INSERT INTO unit_failures(day, station, address, plan, name, units)
SELECT r.day, r.station, r.address, r.plan, r.failed_name, 1 FROM runs r
WHERE r.upload = $1 AND r.failed_name IS NOT NULL AND (r.attempt = 1 OR NOT EXISTS (
  SELECT 1 FROM units n WHERE n.station = r.station AND n.plan = r.plan AND n.device = r.device
  AND {unit_n} AND n.failed_run IS NOT NULL))
ON CONFLICT (day, station, address, plan, name) DO UPDATE SET units = unit_failures.units + 1)sql";

// Sums over the values that are numbers; min and max stay NULL until there is one.
const char* kDailyCalibration = R"sql(
INSERT INTO calibration_daily(day, station, address, position, count, sum, sum_squares, min, max,
                              outside, not_numbers)
SELECT k.day, k.station, k.address, v.position, CASE WHEN v.value IS NULL THEN 0 ELSE 1 END,
       COALESCE(v.value - l.nominal, 0), COALESCE((v.value - l.nominal) * (v.value - l.nominal), 0),
       v.value, v.value, v.outside, CASE WHEN v.value IS NULL THEN 1 ELSE 0 END
FROM calibrations k JOIN calibration_constants v ON v.calibration = k.id
JOIN constant_limits l ON l.position = v.position
WHERE k.upload = $1 AND v.judged = 1
ON CONFLICT (day, station, address, position) DO UPDATE SET count = calibration_daily.count + excluded.count,
  sum = calibration_daily.sum + excluded.sum,
  sum_squares = calibration_daily.sum_squares + excluded.sum_squares,
  min = CASE WHEN excluded.min IS NULL THEN calibration_daily.min
             WHEN calibration_daily.min IS NULL THEN excluded.min
             ELSE {smaller}(calibration_daily.min, excluded.min) END,
  max = CASE WHEN excluded.max IS NULL THEN calibration_daily.max
             WHEN calibration_daily.max IS NULL THEN excluded.max
             ELSE {larger}(calibration_daily.max, excluded.max) END,
  outside = calibration_daily.outside + excluded.outside,
  not_numbers = calibration_daily.not_numbers + excluded.not_numbers)sql";

// --- derived afresh from everything stored ---
const char* kRebuildUnits = R"sql(
INSERT INTO units(station, plan, device, address, first_run, first_day, first_passed, last_run,
                  last_passed, runs, failed_run)
SELECT f.station, f.plan, f.device, f.address, f.id, f.day, f.passed, l.id, l.passed, g.runs,
       g.failed_id
FROM (SELECT MIN(id) AS first_id, MAX(id) AS last_id, COUNT(*) AS runs,
             MIN(CASE WHEN failed_name IS NOT NULL THEN id END) AS failed_id FROM runs
      WHERE {unit_device} GROUP BY station, plan, device) g
JOIN runs f ON f.id = g.first_id JOIN runs l ON l.id = g.last_id;
INSERT INTO units(station, plan, device, address, first_run, first_day, first_passed, last_run,
                  last_passed, runs, failed_run)
SELECT station, plan, device, address, id, day, passed, id, passed, 1,
       CASE WHEN failed_name IS NOT NULL THEN id END FROM runs WHERE {default_device})sql";

// Units count on their first day with their first and final outcomes and runs on their own day;
// the UNION ALL lets one GROUP BY add both into one row per key. unit_failures counts each unit
// once, under the run its failed_run points to.
const char* kRebuildDaily = R"sql(
INSERT INTO daily_yield(day, station, address, plan, units, first_passed, last_passed, runs,
                        passed_runs)
SELECT day, station, address, plan, SUM(units), SUM(first_passed), SUM(last_passed), SUM(runs),
       SUM(passed_runs)
FROM (SELECT first_day AS day, station, address, plan, 1 AS units, first_passed, last_passed,
             0 AS runs, 0 AS passed_runs FROM units
      UNION ALL
      SELECT day, station, address, plan, 0, 0, 0, 1, passed FROM runs) x
GROUP BY day, station, address, plan;
INSERT INTO daily_failures(day, station, address, plan, name, runs)
SELECT day, station, address, plan, failed_name, COUNT(*) FROM runs WHERE failed_name IS NOT NULL
GROUP BY day, station, address, plan, failed_name;
INSERT INTO unit_failures(day, station, address, plan, name, units)
SELECT r.day, r.station, r.address, r.plan, r.failed_name, COUNT(*) FROM units n
JOIN runs r ON r.id = n.failed_run
GROUP BY r.day, r.station, r.address, r.plan, r.failed_name)sql";

const char* kRebuildCalibrationDaily = R"sql(
INSERT INTO calibration_daily(day, station, address, position, count, sum, sum_squares, min, max,
                              outside, not_numbers)
SELECT k.day, k.station, k.address, v.position, COUNT(v.value), COALESCE(SUM(v.value - l.nominal), 0),
       COALESCE(SUM((v.value - l.nominal) * (v.value - l.nominal)), 0), MIN(v.value),
       MAX(v.value), SUM(v.outside), SUM(CASE WHEN v.value IS NULL THEN 1 ELSE 0 END)
FROM calibrations k JOIN calibration_constants v ON v.calibration = k.id
JOIN constant_limits l ON l.position = v.position
WHERE v.judged = 1
GROUP BY k.day, k.station, k.address, v.position)sql";

// Empties the derived tables only; constant_limits, line_zone and results_settings stay, as the
// rebuild reads them.
const char* kClear = R"sql(
DELETE FROM unit_failures;
DELETE FROM calibration_daily;
DELETE FROM calibration_constants;
DELETE FROM calibrations;
DELETE FROM daily_failures;
DELETE FROM daily_yield;
DELETE FROM units;
DELETE FROM runs;
)sql";

// One INSERT per constant window; %.17g writes each double with enough digits to read back as the
// same value.
std::string ConstantTable() {
  std::string sql;
  for (const ConstantWindow& w : ConstantWindows()) {
    char line[400];
    std::snprintf(line, sizeof line,
                  "INSERT INTO constant_limits(position, name, nominal, low, high, hr) "
                  "VALUES(%d, '%s', %.17g, %.17g, %.17g, %d);\n",
                  w.position, w.name.c_str(), w.nominal, w.low, w.high, w.hr ? 1 : 0);
    sql += line;
  }
  return sql;
}

// `filter` selects uploads (u) for runs and calibrations, `kfilter` selects calibrations (k) and
// their rows (r) for constants, and `hr_upload` names the upload whose HR constants decide whether
// they are judged.
std::vector<std::pair<std::string, std::string>> Vars(const Dialect& d, const std::string& filter,
                                                      const std::string& kfilter,
                                                      const std::string& attempt,
                                                      const std::string& hr_upload = "k.upload") {
  // {attempt} comes first: it holds marks of its own.
  return {{"attempt", attempt},
          {"id", d.id},
          {"smaller", d.smaller},
          {"larger", d.larger},
          {"bytes", d.bytes},
          {"l_name", d.name_bytes},
          {"hl_name", d.postgres ? "convert_to(hl.name, 'UTF8')" : "CAST(hl.name AS BLOB)"},
          {"passed", kPassedStatus},
          {"warning", kWarningStatus},
          {"outcome_passed", kOutcomePassed},
          {"outcome_failed", kOutcomeFailed},
          {"outcome_warning", kOutcomeFailedWarning},
          {"unit_device", IsUnit("device")},
          {"default_device", IsDefault("device")},
          {"unit_n", IsUnit("n.device")},
          {"default_u", IsDefault("u.device")},
          {"address", d.address},
          {"day_u", DayOf("u.received_at")},
          {"filter", filter},
          {"kfilter", kfilter},
          {"hr_upload", hr_upload},
          // PostgreSQL reads each value's text as a number once, not once per use (the pattern
          // match is most of the statement's time); OFFSET 0 keeps the planner from inlining it.
          {"value_join", d.postgres ? "\nCROSS JOIN LATERAL (SELECT " + Number(d, "TXT(r.value)") +
                                          " AS number OFFSET 0) rv"
                                    : ""},
          {"value", d.postgres ? "rv.number" : Number(d, "TXT(r.value)")},
          {"hvalue", Number(d, "TXT(h.value)")}};
}

// The rebuild as named parts, for progress reports.
std::vector<ResultsStepPart> RebuildParts(const Dialect& d) {
  // Filters that hold for every row and kAttemptAll make these statements take in all stored
  // uploads at once; the parts must run in this order, since units are built from runs and the
  // daily tables from units, runs and constants.
  auto vars = Vars(d, "1 = 1", "1 = 1", kAttemptAll);
  return {
      {"clearing what was derived", Fill(kClear, vars, d.which)},
      {"runs and their outcomes", Fill(kInsertRuns, vars, d.which)},
      {"calibration records", Fill(kInsertCalibrations, vars, d.which)},
      {"calibration constants", Fill(kInsertConstants, vars, d.which)},
      {"units", Fill(kRebuildUnits, vars, d.which)},
      {"daily yield and failures", Fill(kRebuildDaily, vars, d.which)},
      {"daily calibration statistics", Fill(kRebuildCalibrationDaily, vars, d.which)},
  };
}

// Each part ends with ";\n" so the whole can run as one script.
std::string Joined(const std::vector<ResultsStepPart>& parts) {
  std::string sql;
  for (const ResultsStepPart& part : parts) sql += part.sql + ";\n";
  return sql;
}

// Drops and creates the tables (kTables has no filter marks, so empty ones do) and loads
// constant_limits, then runs the rebuild without its clearing part, the new tables being empty;
// that part is left out by its name, which must match the one in RebuildParts.
std::vector<ResultsStepPart> StepParts(const Dialect& d) {
  std::vector<ResultsStepPart> parts = {
      {"replacing the results tables",
       kDropTables + Fill(kTables, Vars(d, "", "", ""), d.which) + ConstantTable()}};
  for (ResultsStepPart& part : RebuildParts(d)) {
    if (part.what != std::string("clearing what was derived")) parts.push_back(std::move(part));
  }
  return parts;
}

// The statements run for each new upload, in order: those of a run, then those of a
// calibration. Each does nothing for an upload of the other kind, which therefore runs only its
// own.
struct LiveStatements {
  // `list` is `run` followed by `calibration`.
  std::vector<std::string> list, run, calibration;
  explicit LiveStatements(const Dialect& d) {
    // Both filters pin every statement to upload $1, so each statement touches only the new
    // upload's rows.
    auto vars = Vars(d, "u.id = $1", "k.upload = $1 AND r.upload = $1", kAttemptLive, "$1");
    // The run order matters: kRetestFinal adds the difference between the retest's outcome and the
    // unit's stored last_passed, e.g. 1 − 0 = +1 on the unit's first day when a failed unit now
    // passes, so it must read units before kRetestUnit changes them; kDailyNewUnit and kNewUnit
    // act only on attempt 1.
    for (const char* sql : {kInsertRuns, kDailyRuns, kRetestFinal, kUnitFailure, kRetestUnit,
                            kDailyNewUnit, kNewUnit, kDailyFailure}) {
      run.push_back(Fill(sql, vars, d.which));
    }
    // The calibration record first, then its constants, found through that record's upload, then
    // the daily statistics of the judged ones; ON CONFLICT keeps one constant per calibration and
    // position.
    for (const char* sql : {kInsertCalibrations, kInsertConstants, kDailyCalibration}) {
      calibration.push_back(Fill(sql, vars, d.which));
    }
    list = run;
    list.insert(list.end(), calibration.begin(), calibration.end());
  }
};

// Each dialect's statements are built on first call and shared afterwards; any dialect but
// kPostgres gets the SQLite ones.
const LiveStatements& Live(SqlDialect dialect) {
  static const LiveStatements sqlite(kSqlite);
  static const LiveStatements postgres(kPostgres);
  return dialect == SqlDialect::kPostgres ? postgres : sqlite;
}

}  // namespace

// The vectors last for the whole program, which AppendResultsSteps relies on when it keeps c_str
// pointers into them.
const std::vector<ResultsStepPart>& ResultsSchemaParts(SqlDialect dialect) {
  static const std::vector<ResultsStepPart> sqlite = StepParts(kSqlite);
  static const std::vector<ResultsStepPart> postgres = StepParts(kPostgres);
  return dialect == SqlDialect::kPostgres ? postgres : sqlite;
}

// A partial index over units with more than one run, ordered by first day, for reading one
// window's retested units.
const std::vector<ResultsStep>& ResultsLaterSteps() {
  // 5: the retested units of a window found without reading every unit (the report's retests
  // read all units at a million of them).
  static const std::vector<ResultsStep> steps = {
      {5, "the index of retested units",
       "CREATE INDEX IF NOT EXISTS units_retested ON units(first_day) WHERE runs > 1"},
  };
  return steps;
}

void AppendResultsSteps(SqlDialect dialect, std::vector<MigrationStep>* steps) {
  // Version 3 is a step whose statement only selects a constant, so it changes nothing.
  steps->push_back({3, "SELECT 1"});
  for (const ResultsStepPart& part : ResultsSchemaParts(dialect)) {
    // Every schema part carries kResultsSchemaVersion and keeps the order StepParts gives; the
    // pointers stay valid because the parts are static.
    steps->push_back({kResultsSchemaVersion, part.sql.c_str(), part.what.c_str()});
  }
  for (const ResultsStep& step : ResultsLaterSteps()) {
    steps->push_back({step.version, step.sql.c_str(), step.what.c_str()});
  }
}

// The whole rebuild as one script per dialect, run by ApplyLineZone after the zone changes.
const std::string& ResultsRebuildScript(SqlDialect dialect) {
  static const std::string sqlite = Joined(RebuildParts(kSqlite));
  static const std::string postgres = Joined(RebuildParts(kPostgres));
  return dialect == SqlDialect::kPostgres ? postgres : sqlite;
}

// The zone is reset first, so a missing time_zone setting leaves the name as LineZone{} has it and
// the offsets empty.
bool ReadLineZone(SqlLink* link, LineZone* zone) {
  static const std::string kName = "SELECT value FROM results_settings WHERE name = 'time_zone'";
  static const std::string kOffsets = "SELECT from_ms, offset_ms FROM line_zone ORDER BY from_ms";
  *zone = LineZone{};
  return link->Run(kName, {}, [&](const SqlRow& r) { zone->name = r.Text(0); }) &&
         link->Run(kOffsets, {},
                   [&](const SqlRow& r) { zone->offsets.emplace_back(r.Int(0), r.Int(1)); });
}

bool ApplyLineZone(SqlLink* link, const LineZone& zone, bool* changed) {
  static const std::string kClearZone = "DELETE FROM line_zone";
  static const std::string kOffset = "INSERT INTO line_zone(from_ms, offset_ms) VALUES($1, $2)";
  static const std::string kClearName = "DELETE FROM results_settings WHERE name = 'time_zone'";
  static const std::string kName =
      "INSERT INTO results_settings(name, value) VALUES('time_zone', $1)";
  *changed = false;
  LineZone stored;
  if (!ReadLineZone(link, &stored)) return false;
  // An unchanged zone returns at once with `changed` false and writes nothing.
  if (stored.name == zone.name && stored.offsets == zone.offsets) return true;
  const bool postgres = link->dialect() == SqlDialect::kPostgres;
  // BEGIN IMMEDIATE makes SQLite take its write lock when the transaction starts rather than at
  // the first write.
  bool ok = link->RunScript(postgres ? "BEGIN" : "BEGIN IMMEDIATE") && link->Run(kClearZone, {});
  for (const auto& [from_ms, offset_ms] : zone.offsets) {
    ok = ok && link->Run(kOffset, {from_ms, offset_ms});
  }
  // The rebuild follows because every stored day was computed with the old offsets; `ok` stops the
  // chain at the first failing call.
  ok = ok && link->Run(kClearName, {}) && link->Run(kName, {zone.name}) &&
       link->RunScript(ResultsRebuildScript(link->dialect())) && link->RunScript("COMMIT");
  // Any failure rolls the transaction back, so the stored zone and the derived tables stay as they
  // were.
  if (!ok) {
    link->RunScript("ROLLBACK");
    return false;
  }
  *changed = true;
  return true;
}

ResultsRecorder::ResultsRecorder(std::unique_ptr<SqlLink> link) : link_(std::move(link)) {}

// Runs the statements of the upload's kind with its id as $1.
bool ResultsRecorder::Record(int64_t upload_id, UploadKind kind) {
  return link_->RunEach(ResultsLiveStatementsOf(link_->dialect(), kind), {upload_id});
}

// Both kinds' statements in one list; each statement finds no rows for an upload of the other
// kind.
const std::vector<std::string>& ResultsLiveStatements(SqlDialect dialect) {
  return Live(dialect).list;
}

const std::string& ResultsUploadLockNames() {
  // PostgreSQL only, as unnest and array casts need: $1 holds connection ids, $2 devices and $3
  // plans, one element per upload. It returns an 'a' name for each connection's station and
  // address, a 'u' name for each station, plan and device, and an 'a' name for the address stored
  // on that unit, so a unit seen from a new address yields both addresses' names; default serials
  // get no stored-unit name, as {unit_n} leaves them out.
  static const std::string sql =
      Fill(R"sql(
SELECT 'a' || TXT(c.station) || '/' || {address} AS name
FROM unnest($1::bigint[]) AS i(id) JOIN connections c ON c.id = i.id
UNION ALL
SELECT 'u' || TXT(c.station) || '/' || t.plan || '/' || t.device
FROM unnest($1::bigint[], $2::bigint[], $3::text[]) AS t(id, device, plan)
JOIN connections c ON c.id = t.id
UNION ALL
SELECT 'a' || n.station || '/' || n.address
FROM unnest($1::bigint[], $2::bigint[], $3::text[]) AS t(id, device, plan)
JOIN connections c ON c.id = t.id,
LATERAL (SELECT n.station, n.address FROM units n WHERE n.station = TXT(c.station)
         AND n.plan = t.plan AND n.device = t.device AND {unit_n} OFFSET 0) n)sql",
           Vars(kPostgres, "1 = 1", "1 = 1", kAttemptLive), SqlDialect::kPostgres);
  return sql;
}

const std::vector<std::string>& ResultsLiveStatementsOf(SqlDialect dialect, UploadKind kind) {
  const LiveStatements& live = Live(dialect);
  // Calibration uploads get the calibration statements; every other kind gets the run statements.
  return kind == UploadKind::kCalibration ? live.calibration : live.run;
}

}  // namespace provar::testserver
