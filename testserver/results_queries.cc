/*
 * Reads the data for the results pages through an SqlLink: daily yield, failure counts, retested
 * units, calibration statistics, recent runs, a device's history and a constant's series. Each
 * method clears its output and runs one or more fixed statement texts with $1, $2 parameters. Its
 * callback turns each row into a view struct. Device chains several queries with &&, so the first
 * failure skips the rest and the link's error() keeps that first message.
 */
#include "testserver/results_queries.h"

#include <algorithm>

namespace provar::testserver {
namespace {

// Unsigned serials and MACs are stored in the signed 64-bit column by two's complement, so values
// above 2^63 read back unchanged through FromColumn.
int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }
uint64_t FromColumn(int64_t value) { return static_cast<uint64_t>(value); }

// $1..$3 of every filtered aggregate query.
#define FILTERED "day >= $1 AND day <= $2 AND ($3 = '' OR station = $3)"

const std::string kYield =
    "SELECT day, station, plan, units, first_passed, last_passed, runs, passed_runs "
    "FROM daily_yield WHERE " FILTERED " ORDER BY day, station, plan";
const std::string kFailures = "SELECT name, SUM(runs) FROM daily_failures WHERE " FILTERED
                              " GROUP BY name ORDER BY 2 DESC, name";
// Retests are filtered on the unit's first_day, not on the day of each run.
const std::string kRetests =
    "SELECT device, station, plan, runs, last_passed FROM units WHERE runs > 1 AND first_day >= "
    "$1 AND first_day <= $2 AND ($3 = '' OR station = $3) ORDER BY runs DESC, device, station, "
    "plan";
const std::string kStatistics =
    "SELECT d.position, l.name, SUM(d.count), SUM(d.sum), SUM(d.sum_squares), MIN(d.min), "
    "MAX(d.max), l.nominal, l.low, l.high, SUM(d.outside), SUM(d.not_numbers) FROM "
    "calibration_daily d JOIN constant_limits l ON "
    "l.position = d.position WHERE d.day >= $1 AND d.day <= $2 AND ($3 = '' OR d.station = $3) "
    "GROUP BY d.position, l.name, l.nominal, l.low, l.high ORDER BY d.position";

#define RUN_COLUMNS                                                                           \
  "id, upload, station, plan, device, time_ms, passed, attempt, failed_name, failed_status, " \
  "failed_details, outcome"
// Newest first, with id breaking ties between runs in the same millisecond, so LIMIT $2 keeps the
// newest runs.
const std::string kLatestRuns = "SELECT " RUN_COLUMNS
                                " FROM runs WHERE time_ms >= $1 ORDER BY time_ms DESC, id DESC "
                                "LIMIT $2";
const std::string kLatestFailing = "SELECT " RUN_COLUMNS
                                   " FROM runs WHERE failed_name = $3 AND time_ms >= $1 ORDER BY "
                                   "time_ms DESC, id DESC LIMIT $2";
const std::string kDeviceRuns = "SELECT " RUN_COLUMNS
                                " FROM runs WHERE device = $1 ORDER BY time_ms DESC, id DESC "
                                "LIMIT $2";
const std::string kRunRows =
    "SELECT BYTES(name), BYTES(status), BYTES(details) FROM upload_rows WHERE upload = $1 ORDER BY "
    "position";
const std::string kSerial =
    "SELECT TXT(c.station), s.allocated_at FROM serials s JOIN connections c ON c.id = "
    "s.connection "
    "WHERE s.serial = $1";
const std::string kMacs = "SELECT mac, allocated_at FROM macs WHERE device = $1 ORDER BY mac";
const std::string kMacDevice = "SELECT device FROM macs WHERE mac = $1";
const std::string kCalibrations =
    "SELECT id, station, time_ms, meter_name, meter_serial FROM calibrations WHERE device = $1 "
    "ORDER BY time_ms DESC, id DESC LIMIT $2";
const std::string kConstants =
    "SELECT v.position, l.name, v.value, v.judged, l.low, l.high, v.text, v.outside FROM "
    "calibration_constants v "
    "JOIN constant_limits l ON l.position = v.position WHERE v.calibration = $1 ORDER BY "
    "v.position";
const std::string kSeries =
    "SELECT time_ms, value, device FROM calibration_constants WHERE position = $1 AND judged = 1 "
    "AND value IS NOT NULL ORDER BY time_ms DESC LIMIT $2";

// The columns follow RUN_COLUMNS. The three failed_ fields are read only when failed_name is not
// NULL and otherwise stay empty.
RunView ReadRun(const SqlRow& r) {
  RunView run;
  run.id = r.Int(0);
  run.upload = r.Int(1);
  run.station = r.Text(2);
  run.plan = r.Text(3);
  run.device = FromColumn(r.Int(4));
  run.time_ms = r.Int(5);
  run.passed = r.Int(6) != 0;
  run.attempt = r.Int(7);
  if (!r.IsNull(8)) {
    run.failed_name = r.Text(8);
    run.failed_status = r.Text(9);
    run.failed_details = r.Text(10);
  }
  run.outcome = r.Text(11);
  return run;
}

}  // namespace

bool ResultsQueries::Yield(const ResultsFilter& f, std::vector<YieldRow>* out) {
  out->clear();
  // The parameters are the day bounds and the station, which fill $1 to $3 of FILTERED; an empty
  // station selects every station.
  return link_->Run(Sql(kYield), {f.since_day, f.until_day, f.station}, [&](const SqlRow& r) {
    out->push_back(
        YieldRow{r.Int(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6), r.Int(7)});
  });
}

bool ResultsQueries::Failures(const ResultsFilter& f, std::vector<FailureRow>* out) {
  out->clear();
  int64_t total = 0;
  bool ok = link_->Run(Sql(kFailures), {f.since_day, f.until_day, f.station}, [&](const SqlRow& r) {
    out->push_back(FailureRow{r.Text(0), r.Int(1), 0});
    total += r.Int(1);
  });
  // The shares need the total over all rows, so they are set after the run. With no rows the loop
  // does nothing, so 0 is never divided by.
  for (FailureRow& row : *out) row.share = static_cast<double>(row.count) / total;
  return ok;
}

bool ResultsQueries::Retests(const ResultsFilter& f, std::vector<RetestRow>* out) {
  out->clear();
  return link_->Run(Sql(kRetests), {f.since_day, f.until_day, f.station}, [&](const SqlRow& r) {
    out->push_back(RetestRow{FromColumn(r.Int(0)), r.Text(1), r.Text(2), r.Int(3), r.Int(4) != 0});
  });
}

bool ResultsQueries::Statistics(const ResultsFilter& f, std::vector<ConstantStats>* out) {
  out->clear();
  return link_->Run(Sql(kStatistics), {f.since_day, f.until_day, f.station}, [&](const SqlRow& r) {
    ConstantStats s;
    s.position = static_cast<int>(r.Int(0));
    s.name = r.Text(1);
    s.min = r.Real(5);
    s.max = r.Real(6);
    s.low = r.Real(8);
    s.high = r.Real(9);
    // Column 7, the nominal, is passed as the shift of the summed values. low and high are set
    // before this call because FinishStats computes Cpk from them.
    FinishStats(r.Int(2), r.Real(3), r.Real(4), r.Real(7), &s);
    s.outside = r.Int(10);
    s.not_numbers = r.Int(11);
    out->push_back(s);
  });
}

bool ResultsQueries::LatestRuns(int64_t since_ms, const std::string& failed_name, int limit,
                                std::vector<RunView>* out) {
  out->clear();
  auto read = [&](const SqlRow& r) { out->push_back(ReadRun(r)); };
  if (failed_name.empty()) return link_->Run(Sql(kLatestRuns), {since_ms, int64_t{limit}}, read);
  // The failure name is passed as bytes, so it is matched byte for byte against the stored name.
  return link_->Run(Sql(kLatestFailing), {since_ms, int64_t{limit}, SqlBytes{failed_name}}, read);
}

bool ResultsQueries::Device(uint64_t serial, DeviceView* out) {
  *out = DeviceView{};
  out->serial = serial;
  const int64_t device = ToColumn(serial);
  bool ok = link_->Run(Sql(kSerial), {device}, [&](const SqlRow& r) {
    out->serial_allocated = true;
    out->serial_station = r.Text(0);
    out->serial_time_ms = r.Int(1);
  });
  ok = ok && link_->Run(Sql(kMacs), {device}, [&](const SqlRow& r) {
    out->macs.push_back(MacView{FromColumn(r.Int(0)), r.Int(1)});
  });
  ok = ok && link_->Run(Sql(kDeviceRuns), {device, int64_t{kDeviceRunLimit}},
                        [&](const SqlRow& r) { out->runs.push_back(ReadRun(r)); });
  // The query fetched the newest kDeviceRunLimit runs; reversing them lists them oldest first.
  std::reverse(out->runs.begin(), out->runs.end());
  for (RunView& run : out->runs) {
    // One query per run loads its upload rows; after any failure, && skips the remaining runs.
    ok = ok && link_->Run(Sql(kRunRows), {run.upload}, [&](const SqlRow& r) {
      run.rows.push_back(UploadRow{r.Text(0), r.Text(1), r.Text(2), ""});
    });
  }
  ok = ok && link_->Run(Sql(kCalibrations), {device, int64_t{kDeviceCalibrationLimit}},
                        [&](const SqlRow& r) {
                          out->calibrations.push_back(CalibrationView{
                              r.Int(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4), {}});
                        });
  // As with the runs, the newest kDeviceCalibrationLimit calibrations are fetched and then shown
  // oldest first.
  std::reverse(out->calibrations.begin(), out->calibrations.end());
  for (CalibrationView& cal : out->calibrations) {
    ok = ok && link_->Run(Sql(kConstants), {cal.id}, [&](const SqlRow& r) {
      ConstantValue v;
      v.position = static_cast<int>(r.Int(0));
      v.name = r.Text(1);
      v.number = !r.IsNull(2);
      // A NULL value means the constant carries no number, so v.number records that and the value
      // is set to 0.
      v.value = v.number ? r.Real(2) : 0;
      v.judged = r.Int(3) != 0;
      v.low = r.Real(4);
      v.high = r.Real(5);
      v.text = r.Text(6);
      v.outside = r.Int(7) != 0;
      cal.constants.push_back(v);
    });
  }
  return ok;
}

bool ResultsQueries::DeviceOfMac(uint64_t mac, bool* found, uint64_t* serial) {
  *found = false;
  // found stays false when no row matches or the matched device is NULL.
  return link_->Run(Sql(kMacDevice), {ToColumn(mac)}, [&](const SqlRow& r) {
    if (r.IsNull(0)) return;
    *found = true;
    *serial = FromColumn(r.Int(0));
  });
}

bool ResultsQueries::Series(int position, int limit, std::vector<SeriesPoint>* out) {
  out->clear();
  // Only judged constants with a number are returned, newest first, and unlike in Device the order
  // is not reversed.
  return link_->Run(Sql(kSeries), {int64_t{position}, int64_t{limit}}, [&](const SqlRow& r) {
    out->push_back(SeriesPoint{r.Int(0), r.Real(1), FromColumn(r.Int(2))});
  });
}

}  // namespace provar::testserver
