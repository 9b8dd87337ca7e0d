// Reading the results model: the questions the report and the dashboard answer. Every query
// reads an index or an aggregate table, never every run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testserver/protocol/upload.h"
#include "testserver/results/model.h"
#include "testserver/results/sql.h"
#include "testserver/results/station_names.h"

namespace provar::testserver {

// Days (of the line's time zone) are inclusive. An empty station takes every station, else it
// is a station's name (from `names`), its peer address, or the code it logged in with; an
// empty plan takes both plans, else "test" or "qtest".
struct ResultsFilter {
  int64_t since_day = 0;
  int64_t until_day = std::numeric_limits<int32_t>::max();
  std::string station;
  std::string plan;
  const StationNames* names = nullptr;
  bool Selects(const std::string& code, const std::string& address, const std::string& plan) const;
  bool Stationwide() const { return station.empty() && plan.empty(); }
};

struct YieldRow {
  int64_t day = 0;
  std::string station;
  std::string address;  // the station's peer address
  std::string plan;
  int64_t units = 0;         // units first seen that day
  int64_t first_passed = 0;  // of those, passed at their first run
  int64_t last_passed = 0;   // of those, passed at their latest run
  int64_t runs = 0;          // runs of that day
  int64_t passed_runs = 0;
};

// Texts that come from the wire (row names, statuses, details, meter texts, constant texts) are
// the bytes the station sent; show them by the Latin-1 rule of the run records (text.h).

struct FailureRow {
  std::string name;   // the first failing row
  int64_t count = 0;  // failed runs
  double share = 0;   // of every failed run in the filter
  int64_t units = 0;  // units whose first failing run failed here (each unit once)
  double unit_share = 0;
};

// Failures of one station and plan.
struct StationFailureRow {
  std::string name;
  std::string address;
  std::string plan;
  int64_t runs = 0;
  int64_t units = 0;
};

struct RetestRow {
  uint64_t device = 0;
  std::string station;
  std::string address;  // of the unit's first run
  std::string plan;
  int64_t runs = 0;
  bool last_passed = false;
};

struct RunView {
  int64_t id = 0;
  int64_t upload = 0;
  std::string station;
  std::string plan;
  std::string address;
  uint64_t device = 0;
  int64_t time_ms = 0;
  bool passed = false;
  std::string outcome;  // "Passed", "Failed" or "Failed (warning)" (results/model.h)
  int64_t attempt = 0;
  std::string failed_name;  // empty when the run passed
  std::string failed_status;
  std::string failed_details;
  std::vector<UploadRow> rows;  // filled by the device query only
};

struct ConstantValue {
  int position = 0;
  std::string name;
  double value = 0;
  bool number = true;    // false: the text is no number (nan, inf, over-long), judged out of window
  std::string text;      // the value as the station sent it
  bool outside = false;  // out of its window (a judged value that is no number is)
  bool judged = false;
  double low = 0;
  double high = 0;
};

struct CalibrationView {
  int64_t id = 0;
  std::string station;
  std::string address;
  int64_t time_ms = 0;
  std::string meter_name;
  std::string meter_serial;
  std::vector<ConstantValue> constants;
};

struct MacView {
  uint64_t mac = 0;
  int64_t time_ms = 0;
};

struct DeviceView {
  uint64_t serial = 0;
  bool serial_allocated = false;
  std::string serial_station;
  int64_t serial_time_ms = 0;
  std::vector<MacView> macs;
  std::vector<RunView> runs;                  // oldest first, at most the latest kDeviceRunLimit
  std::vector<CalibrationView> calibrations;  // oldest first, at most the latest
                                              // kDeviceCalibrationLimit
  bool Empty() const {
    return !serial_allocated && macs.empty() && runs.empty() && calibrations.empty();
  }
};

struct SeriesPoint {
  int64_t time_ms = 0;
  double value = 0;
  uint64_t device = 0;
  bool operator==(const SeriesPoint&) const = default;
};

// What the newest calibration records are: the newest id, and the number of records among the
// newest kRecentCalibrations ids with the sum of their uploads. Records are only ever added (a
// rebuild writes the same ones again), so a new one moves the mark, even one committed after a
// record of a higher id (PostgreSQL hands out ids before the commit): such a late one has an id
// near the newest, as no store keeps a thousand calibrations in one open transaction.
struct CalibrationsMark {
  int64_t newest = 0;
  int64_t recent = 0;
  int64_t uploads = 0;
  bool operator==(const CalibrationsMark&) const = default;
};
inline constexpr int64_t kRecentCalibrations = 1000;

// What a station did last: its latest login, serial handed out and upload (each may be missing).
struct StationActivity {
  std::string address;
  std::string code;  // the code it logged in with
  int64_t login_ms = -1;
  int64_t serial_ms = -1;
  uint64_t serial = 0;
  int64_t upload_ms = -1;
  uint64_t upload_device = 0;
  std::string upload_plan;
  int64_t Latest() const { return std::max({login_ms, serial_ms, upload_ms}); }
};

// A serial handed out on a connection that no upload names yet: a device being tested, or one
// given up.
struct DeviceInProgress {
  uint64_t serial = 0;
  int64_t allocated_ms = 0;
  std::string address;
  std::string code;
};

struct LiveView {
  std::vector<StationActivity> stations;      // latest activity first
  std::vector<DeviceInProgress> in_progress;  // newest first
};

inline constexpr int kDeviceRunLimit = 200;
// The live line looks this far back: the latest logins, serials and uploads.
inline constexpr int kLiveScan = 2000;
inline constexpr int kDeviceCalibrationLimit = 50;

class ResultsQueries {
 public:
  explicit ResultsQueries(SqlLink* link) : link_(link) {}

  bool Yield(const ResultsFilter& filter, std::vector<YieldRow>* out);
  // Sorted by runs, highest first.
  bool Failures(const ResultsFilter& filter, std::vector<FailureRow>* out);
  // Per first failing row, station and plan; most units first.
  bool FailuresByStation(const ResultsFilter& filter, std::vector<StationFailureRow>* out);
  // Units with more than one run, most runs first.
  bool Retests(const ResultsFilter& filter, std::vector<RetestRow>* out);
  bool Statistics(const ResultsFilter& filter, std::vector<ConstantStats>* out);
  // The latest runs from `since_ms` to before `until_ms` of the filter's stations and plan,
  // newest first, skipping the first `skip`; with a failure name only the runs that first failed
  // there.
  bool LatestRuns(int64_t since_ms, int64_t until_ms, const ResultsFilter& filter,
                  const std::string& failed_name, int skip, int limit, std::vector<RunView>* out);
  // The time of the latest run of the filter's stations and plan (*found false: none).
  bool LatestRunTime(const ResultsFilter& filter, bool* found, int64_t* time_ms);
  // Each station's latest activity and the devices in progress handed out since `since_ms`, of
  // the filter's stations (days and plan aside: a login or a serial has no plan).
  bool Live(const ResultsFilter& filter, int64_t since_ms, LiveView* out);
  // The line's time zone as the database holds it.
  bool Zone(LineZone* zone);
  bool Device(uint64_t serial, DeviceView* out);
  // The device a MAC went to (*found false: no such MAC, or not linked to a device).
  bool DeviceOfMac(uint64_t mac, bool* found, uint64_t* serial);
  // The latest judged values of one constant, newest first.
  bool Series(int position, int limit, std::vector<SeriesPoint>* out);
  // A few index reads however many records there are.
  bool NewestCalibrations(CalibrationsMark* out);

  const std::string& error() const { return link_->error(); }

 private:
  // The query as this link's database reads it.
  const std::string& Sql(const std::string& text) const {
    return DialectText(link_->dialect(), text);
  }
  SqlLink* link_;
};

}  // namespace provar::testserver
