/*
 * Answers the report's and dashboard's questions by running fixed SQL texts through the link. Sql
 * translates each text to the link's dialect, and a callback reads the rows one by one. Days and
 * plans are filtered in SQL, while stations are chosen in code by ResultsFilter::Selects, because
 * a station name can stand for several addresses. Aggregating methods gather rows into ordered
 * maps, finish them and sort. Device chains several reads with one follow-up query per run and per
 * calibration. Each method clears its output first and returns false when a read fails, with the
 * message in error().
 */
#include "testserver/results/queries.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "testserver/results/schema.h"

namespace provar::testserver {
namespace {

// Runs read at most to find those of one station.
constexpr int kLongestRunScan = 20000;

// The columns are signed 64-bit, so a value above INT64_MAX is stored as a negative number;
// FromColumn gives back the same bits.
int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }
uint64_t FromColumn(int64_t value) { return static_cast<uint64_t>(value); }

// $1, $2: the days; $3: the plan ('' for both). The station is chosen in our code: a name stands
// for addresses and subnets, and the rows per address are few (days x stations x plans).
#define FILTERED "day >= $1 AND day <= $2 AND ($3 = '' OR plan = $3)"

const std::string kYield =
    "SELECT day, station, address, plan, units, first_passed, last_passed, runs, passed_runs "
    "FROM daily_yield WHERE " FILTERED " ORDER BY day, station, address, plan";
// Both halves share one row shape: failed runs carry units 0 and first-failing units carry runs 0,
// so FailuresByStation can add every row into one entry per key.
const std::string kFailures =
    "SELECT name, station, address, plan, SUM(runs), 0 FROM daily_failures WHERE " FILTERED
    " GROUP BY name, station, address, plan UNION ALL SELECT name, station, address, plan, 0, "
    "SUM(units) FROM unit_failures WHERE " FILTERED " GROUP BY name, station, address, plan";
// A unit is chosen by the day of its first run, not by the days of its later ones.
const std::string kRetests =
    "SELECT device, station, address, plan, runs, last_passed FROM units WHERE runs > 1 AND "
    "first_day >= $1 AND first_day <= $2 AND ($3 = '' OR plan = $3) ORDER BY runs DESC, device, "
    "station, plan";
// Calibration records count only under the "test" plan, so a "qtest" filter returns no rows. Rows
// stay split by station and address so the station can be chosen in code; Statistics then adds
// them together.
const std::string kStatistics =
    "SELECT d.position, l.name, SUM(d.count), SUM(d.sum), SUM(d.sum_squares), MIN(d.min), "
    "MAX(d.max), l.nominal, l.low, l.high, SUM(d.outside), SUM(d.not_numbers), d.station, "
    "d.address FROM calibration_daily d JOIN constant_limits l ON l.position = d.position WHERE "
    "d.day >= $1 AND d.day <= $2 AND ($3 = '' OR $3 = 'test') GROUP BY d.position, l.name, "
    "l.nominal, l.low, l.high, d.station, d.address ORDER BY d.position";

// The column order is the index order ReadRun reads.
#define RUN_COLUMNS                                                                           \
  "id, upload, station, plan, device, time_ms, passed, attempt, failed_name, failed_status, " \
  "failed_details, outcome, address"
// $3 is the number of rows fetched, which LatestRuns widens when a station is chosen.
const std::string kLatestRuns = "SELECT " RUN_COLUMNS
                                " FROM runs WHERE time_ms >= $1 AND time_ms < $2 AND ($4 = '' OR "
                                "plan = $4) ORDER BY time_ms DESC, id DESC LIMIT $3";
const std::string kLatestFailing = "SELECT " RUN_COLUMNS
                                   " FROM runs WHERE failed_name = $5 AND time_ms >= $1 AND "
                                   "time_ms < $2 AND ($4 = '' OR plan = $4) ORDER BY time_ms DESC, "
                                   "id DESC LIMIT $3";
// Neither station nor plan is filtered here: LatestRunTime takes the first selected row among the
// newest $1.
const std::string kLatestTime =
    "SELECT time_ms, station, address, plan FROM runs ORDER BY time_ms DESC LIMIT $1";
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
    "SELECT id, station, address, time_ms, meter_name, meter_serial FROM calibrations WHERE device "
    "= $1 "
    "ORDER BY time_ms DESC, id DESC LIMIT $2";
const std::string kConstants =
    "SELECT v.position, l.name, v.value, v.judged, l.low, l.high, v.text, v.outside FROM "
    "calibration_constants v "
    "JOIN constant_limits l ON l.position = v.position WHERE v.calibration = $1 ORDER BY "
    "v.position";
const std::string kSeries =
    "SELECT time_ms, value, device FROM calibration_constants WHERE position = $1 AND judged = 1 "
    "AND value IS NOT NULL ORDER BY time_ms DESC LIMIT $2";
// Counts records whose id lies within $1 of the newest id. COALESCE turns an empty table into 0,
// 0, 0.
const std::string kNewestCalibrations =
    "SELECT COALESCE(MAX(id), 0), COUNT(*), COALESCE(SUM(upload), 0) FROM calibrations WHERE id > "
    "(SELECT COALESCE(MAX(id), 0) FROM calibrations) - $1";

// The live line reads only the newest rows of each table by its key, which grows with time
// (serials are handed out in rising order).
const std::string kLiveLogins =
    "SELECT TXT(station), peer, opened_at FROM connections ORDER BY id DESC LIMIT $1";
// The last column is 1 when any upload names the serial; Live uses it to pick out devices still in
// progress.
const std::string kLiveSerials =
    "SELECT s.serial, s.allocated_at, TXT(c.station), c.peer, CASE WHEN EXISTS (SELECT 1 FROM "
    "uploads u WHERE u.device = s.serial) THEN 1 ELSE 0 END FROM serials s JOIN connections c ON "
    "c.id = s.connection ORDER BY s.serial DESC LIMIT $1";
const std::string kLiveUploads =
    "SELECT u.kind, u.device, u.received_at, TXT(c.station), c.peer FROM uploads u JOIN "
    "connections c ON c.id = u.connection ORDER BY u.id DESC LIMIT $1";

// The failure columns are read only when failed_name is not NULL; otherwise they stay empty.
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
  run.address = r.Text(12);
  return run;
}

}  // namespace

bool ResultsQueries::Yield(const ResultsFilter& f, std::vector<YieldRow>* out) {
  out->clear();
  // The query applies days and plan, and each row is then kept only if its station is selected.
  return link_->Run(Sql(kYield), {f.since_day, f.until_day, f.plan}, [&](const SqlRow& r) {
    YieldRow y{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4),
               r.Int(5), r.Int(6),  r.Int(7),  r.Int(8)};
    if (f.Selects(y.station, y.address, y.plan)) out->push_back(std::move(y));
  });
}

// Rows are keyed by failure name, address and plan, so rows of one address logged in under
// different codes add into one entry. The stable sort puts the most units first, then the most
// runs, and leaves ties in the map's key order.
bool ResultsQueries::FailuresByStation(const ResultsFilter& f,
                                       std::vector<StationFailureRow>* out) {
  out->clear();
  std::map<std::tuple<std::string, std::string, std::string>, StationFailureRow> rows;
  bool ok = link_->Run(Sql(kFailures), {f.since_day, f.until_day, f.plan}, [&](const SqlRow& r) {
    if (!f.Selects(r.Text(1), r.Text(2), r.Text(3))) return;
    StationFailureRow& row = rows[{r.Text(0), r.Text(2), r.Text(3)}];
    row.name = r.Text(0);
    row.address = r.Text(2);
    row.plan = r.Text(3);
    row.runs += r.Int(4);
    row.units += r.Int(5);
  });
  for (auto& [key, row] : rows) out->push_back(std::move(row));
  std::stable_sort(out->begin(), out->end(), [](const auto& a, const auto& b) {
    return a.units != b.units ? a.units > b.units : a.runs > b.runs;
  });
  return ok;
}

// Totals run over every selected station row, so the shares add up to 1: name A with 3 failed runs
// and B with 1 give 0.75 and 0.25. With no failures every share stays 0. Equal counts keep the
// map's name order.
bool ResultsQueries::Failures(const ResultsFilter& f, std::vector<FailureRow>* out) {
  out->clear();
  std::vector<StationFailureRow> rows;
  if (!FailuresByStation(f, &rows)) return false;
  std::map<std::string, FailureRow> by_name;
  int64_t runs = 0, units = 0;
  for (const StationFailureRow& row : rows) {
    FailureRow& sum = by_name[row.name];
    sum.name = row.name;
    sum.count += row.runs;
    sum.units += row.units;
    runs += row.runs;
    units += row.units;
  }
  for (auto& [name, row] : by_name) {
    row.share = runs > 0 ? static_cast<double>(row.count) / static_cast<double>(runs) : 0;
    row.unit_share = units > 0 ? static_cast<double>(row.units) / static_cast<double>(units) : 0;
    out->push_back(std::move(row));
  }
  std::stable_sort(out->begin(), out->end(),
                   [](const FailureRow& a, const FailureRow& b) { return a.count > b.count; });
  return true;
}

bool ResultsQueries::Retests(const ResultsFilter& f, std::vector<RetestRow>* out) {
  out->clear();
  return link_->Run(Sql(kRetests), {f.since_day, f.until_day, f.plan}, [&](const SqlRow& r) {
    RetestRow t{FromColumn(r.Int(0)), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5) != 0};
    if (f.Selects(t.station, t.address, t.plan)) out->push_back(std::move(t));
  });
}

// Per-station rows of one constant are added first and FinishStats runs once per constant, because
// counts, sums and squares combine by addition while mean and sigma do not.
bool ResultsQueries::Statistics(const ResultsFilter& f, std::vector<ConstantStats>* out) {
  out->clear();
  // Sums per constant over the chosen stations, finished once all are in.
  struct Sums {
    ConstantStats s;
    int64_t count = 0;
    double sum = 0, squares = 0, nominal = 0;
    bool any_value = false;
  };
  std::map<int, Sums> by_position;
  bool ok = link_->Run(Sql(kStatistics), {f.since_day, f.until_day, f.plan}, [&](const SqlRow& r) {
    // Calibration rows have no plan, so "test" is passed to satisfy the plan check; the SQL has
    // already dropped any other plan.
    if (!f.Selects(r.Text(12), r.Text(13), "test")) return;
    Sums& sums = by_position[static_cast<int>(r.Int(0))];
    ConstantStats& s = sums.s;
    s.position = static_cast<int>(r.Int(0));
    s.name = r.Text(1);
    // MIN and MAX are NULL for a group with no numeric values. any_value makes the first non-NULL
    // pair the starting min and max.
    if (!r.IsNull(5)) {
      s.min = sums.any_value ? std::min(s.min, r.Real(5)) : r.Real(5);
      s.max = sums.any_value ? std::max(s.max, r.Real(6)) : r.Real(6);
      sums.any_value = true;
    }
    // The window is set before FinishStats, because Cpk reads it from s.
    s.low = r.Real(8);
    s.high = r.Real(9);
    sums.count += r.Int(2);
    sums.sum += r.Real(3);
    sums.squares += r.Real(4);
    // The nominal is passed to FinishStats as the shift that it adds back to the mean.
    sums.nominal = r.Real(7);
    s.outside += r.Int(10);
    s.not_numbers += r.Int(11);
  });
  for (auto& [position, sums] : by_position) {
    FinishStats(sums.count, sums.sum, sums.squares, sums.nominal, &sums.s);
    out->push_back(sums.s);
  }
  return ok;
}

bool ResultsQueries::LatestRuns(int64_t since_ms, int64_t until_ms, const ResultsFilter& f,
                                const std::string& failed_name, int skip, int limit,
                                std::vector<RunView>* out) {
  out->clear();
  // A station is chosen here, from a longer page of runs: the runs of one station are most of the
  // line's, or the page says it found no more.
  const bool by_station = !f.station.empty();
  const int64_t want = int64_t{skip} + limit;
  // Without a station, every fetched row already matches the plan, so only skip + limit rows are
  // fetched. With a station, skip 0 and limit 50 fetch 50 * 8 + 200 = 600 rows, capped at
  // kLongestRunScan. If the station's runs are rarer than that, the page comes back short.
  const int64_t fetch = by_station ? std::min<int64_t>(want * 8 + 200, kLongestRunScan) : want;
  int seen = 0;
  auto read = [&](const SqlRow& r) {
    RunView run = ReadRun(r);
    if (!f.Selects(run.station, run.address, run.plan)) return;
    // seen counts selected runs only. The first skip are dropped, and rows past limit are still
    // read but ignored.
    if (seen++ < skip || static_cast<int>(out->size()) >= limit) return;
    out->push_back(std::move(run));
  };
  if (failed_name.empty()) {
    return link_->Run(Sql(kLatestRuns), {since_ms, until_ms, fetch, f.plan}, read);
  }
  return link_->Run(Sql(kLatestFailing), {since_ms, until_ms, fetch, f.plan, SqlBytes{failed_name}},
                    read);
}

bool ResultsQueries::LatestRunTime(const ResultsFilter& f, bool* found, int64_t* time_ms) {
  *found = false;
  // Only the newest kLongestRunScan runs are read, so a station whose last run is older than those
  // reports found false. Once a row is found, later rows are ignored.
  return link_->Run(Sql(kLatestTime), {int64_t{kLongestRunScan}}, [&](const SqlRow& r) {
    if (*found || !f.Selects(r.Text(1), r.Text(2), r.Text(3))) return;
    *found = true;
    *time_ms = r.Int(0);
  });
}

bool ResultsQueries::Live(const ResultsFilter& f, int64_t since_ms, LiveView* out) {
  *out = LiveView{};
  // The plan is cleared because logins and serials carry none; an upload's kind is not checked
  // against it either.
  ResultsFilter stations = f;
  stations.plan.clear();
  std::map<std::string, StationActivity> by_address;
  // The first row of an address is its newest: the queries read newest first.
  auto station = [&](const std::string& code, const std::string& peer) -> StationActivity* {
    const std::string address = AddressOf(peer);
    if (!stations.Selects(code, address, "")) return nullptr;
    StationActivity& a = by_address[address];
    a.address = address;
    // The code of an address is the first one seen, which comes from the login query when the
    // address logged in within the scan.
    if (a.code.empty()) a.code = code;
    return &a;
  };
  const int64_t scan = kLiveScan;
  bool ok = link_->Run(Sql(kLiveLogins), {scan}, [&](const SqlRow& r) {
    StationActivity* a = station(r.Text(0), r.Text(1));
    if (a && a->login_ms < 0) a->login_ms = r.Int(2);
  });
  // Each later read runs only if the earlier ones succeeded.
  ok = ok && link_->Run(Sql(kLiveSerials), {scan}, [&](const SqlRow& r) {
    StationActivity* a = station(r.Text(2), r.Text(3));
    if (!a) return;
    if (a->serial_ms < 0) {
      a->serial_ms = r.Int(1);
      a->serial = FromColumn(r.Int(0));
    }
    // A serial enters in_progress only if no upload names it and it was handed out at or after
    // since_ms. The query's order keeps the list newest first.
    if (r.Int(4) == 0 && r.Int(1) >= since_ms) {
      out->in_progress.push_back(
          DeviceInProgress{FromColumn(r.Int(0)), r.Int(1), a->address, r.Text(2)});
    }
  });
  ok = ok && link_->Run(Sql(kLiveUploads), {scan}, [&](const SqlRow& r) {
    StationActivity* a = station(r.Text(3), r.Text(4));
    if (!a || a->upload_ms >= 0) return;
    a->upload_ms = r.Int(2);
    a->upload_device = FromColumn(r.Int(1));
    a->upload_plan = r.Text(0);
  });
  for (auto& [address, a] : by_address) out->stations.push_back(std::move(a));
  // The stable sort orders stations by the newest of their three times; ties keep address order.
  std::stable_sort(out->stations.begin(), out->stations.end(),
                   [](const auto& a, const auto& b) { return a.Latest() > b.Latest(); });
  return ok;
}

bool ResultsQueries::Zone(LineZone* zone) { return ReadLineZone(link_, zone); }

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
  // Runs are fetched newest first so that the limit keeps the latest ones, then reversed to oldest
  // first. Calibrations are read the same way.
  std::reverse(out->runs.begin(), out->runs.end());
  for (RunView& run : out->runs) {
    // This issues one row query per run, up to kDeviceRunLimit extra reads. After any failure ok
    // stays false and the remaining reads are skipped.
    ok = ok && link_->Run(Sql(kRunRows), {run.upload}, [&](const SqlRow& r) {
      run.rows.push_back(UploadRow{r.Text(0), r.Text(1), r.Text(2), ""});
    });
  }
  ok = ok && link_->Run(Sql(kCalibrations), {device, int64_t{kDeviceCalibrationLimit}},
                        [&](const SqlRow& r) {
                          out->calibrations.push_back(CalibrationView{
                              r.Int(0), r.Text(1), r.Text(2), r.Int(3), r.Text(4), r.Text(5), {}});
                        });
  std::reverse(out->calibrations.begin(), out->calibrations.end());
  for (CalibrationView& cal : out->calibrations) {
    ok = ok && link_->Run(Sql(kConstants), {cal.id}, [&](const SqlRow& r) {
      ConstantValue v;
      v.position = static_cast<int>(r.Int(0));
      v.name = r.Text(1);
      // A NULL value marks text that is no number; its value is then 0.
      v.number = !r.IsNull(2);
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

// The plan is checked first. A station matches the login code directly. Otherwise `names` decides
// whether the name covers the address, and without names the station must equal the address
// itself.
bool ResultsFilter::Selects(const std::string& code, const std::string& address,
                            const std::string& run_plan) const {
  if (!plan.empty() && plan != run_plan) return false;
  if (station.empty() || station == code) return true;
  return names != nullptr ? names->Selects(station, address) : station == address;
}

bool ResultsQueries::DeviceOfMac(uint64_t mac, bool* found, uint64_t* serial) {
  *found = false;
  return link_->Run(Sql(kMacDevice), {ToColumn(mac)}, [&](const SqlRow& r) {
    // A NULL device means the MAC exists but is linked to no device, which leaves found false.
    if (r.IsNull(0)) return;
    *found = true;
    *serial = FromColumn(r.Int(0));
  });
}

bool ResultsQueries::Series(int position, int limit, std::vector<SeriesPoint>* out) {
  out->clear();
  // Returns judged values that are numbers, newest first, at most `limit` of them.
  return link_->Run(Sql(kSeries), {int64_t{position}, int64_t{limit}}, [&](const SqlRow& r) {
    out->push_back(SeriesPoint{r.Int(0), r.Real(1), FromColumn(r.Int(2))});
  });
}

bool ResultsQueries::NewestCalibrations(CalibrationsMark* out) {
  *out = CalibrationsMark{};
  // The aggregate always yields one row, so on success the mark is filled even for an empty table.
  return link_->Run(Sql(kNewestCalibrations), {kRecentCalibrations}, [&](const SqlRow& r) {
    *out = CalibrationsMark{r.Int(0), r.Int(1), r.Int(2)};
  });
}

}  // namespace provar::testserver
