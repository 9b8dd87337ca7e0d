// The dashboard's pages and its JSON API, answered from the results model. Read-only: every
// answer comes from ResultsQueries, which only reads indexes and aggregate tables.
//
//   /                    the line at a glance: yield per day and per station (last 30 days),
//                        today's runs, top failures; refreshes itself every 30 s
//   /failures            Pareto of first failing rows, and the latest runs behind each bar;
//                        ?row=NAME&page=N: the runs (and devices) behind one row, 50 a page
//   /devices?q=...       search by serial number or MAC
//   /devices/SERIAL      identity, every run with its rows and outcome, calibration records
//   /calibration         per constant: histogram with its tolerance window, control chart
//   /live                each station's latest activity, the devices in progress (a serial
//                        handed out, no upload naming it yet) and the latest results;
//                        refreshes itself every 10 s
//   /api/summary, /api/failures, /api/devices/SERIAL, /api/calibration, /api/live, /api/report
//                        the same data as JSON (/api/report takes since, until, station)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "testserver/dashboard/calibration_charts.h"
#include "testserver/results/queries.h"

namespace provar::testserver {

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::string location;  // for a redirect
};

inline constexpr int kDashboardDays = 30;

struct PageSettings {
  const StationNames* names = nullptr;  // how stations are named (none: by address)
  int64_t abandoned_after_ms = 2 * 3600000;
  // The calibration page's series and charts kept between requests (none: read and drawn anew).
  CalibrationCharts* calibration_charts = nullptr;
};

// Every page and API takes since, until (days YYYY-MM-DD of the line's time zone, inclusive),
// station (a name or an address) and plan (calibration or final); without them a page shows the
// last kDashboardDays days of every station.
class DashboardPages {
 public:
  // `now_ms` gives the calendar time that decides "today" (in the line's time zone).
  DashboardPages(ResultsQueries* queries, std::function<int64_t()> now_ms,
                 PageSettings settings = {})
      : queries_(queries), now_ms_(std::move(now_ms)), settings_(settings) {}

  // Answers GET `path` with its query parameters. A database error answers 500 and sets
  // *failed, so the caller can open its connection anew.
  HttpAnswer Get(const std::string& path, const std::map<std::string, std::string>& query,
                 bool* failed);
  // After a failed Get: the database's error, for the server's log (never for the answer).
  const std::string& error() const { return error_; }

 private:
  bool Overview(HttpAnswer* answer, bool json);
  bool Failures(HttpAnswer* answer, bool json);
  // The runs behind one row of the Pareto (?row=NAME), a page at a time (?page=N).
  bool FailingRuns(HttpAnswer* answer, bool json);
  std::string FailingLink(const std::string& name, int64_t page = 0) const;
  bool Device(const std::string& serial_text, HttpAnswer* answer, bool json);
  bool Search(const std::string& text, HttpAnswer* answer);
  bool Calibration(HttpAnswer* answer, bool json);
  bool Live(HttpAnswer* answer, bool json);
  bool Report(const std::map<std::string, std::string>& query, HttpAnswer* answer);
  int64_t Today() const;
  // The filter of the request's parameters; false when one is malformed (*why says which).
  bool ReadFilter(const std::map<std::string, std::string>& query, std::string* why);
  // "since=...&until=...&station=...&plan=..." of the filter, for links.
  std::string FilterQuery(const ResultsFilter& filter) const;
  // The filter form and its presets, shown on top of every page that follows the filter.
  std::string FilterBar(const std::string& path) const;
  // "No runs between ...; the latest run is ..." when the window holds none, else "".
  bool EmptyWindow(const std::string& path, int64_t runs, std::string* html);
  std::string Page(const std::string& title, const std::string& body, int refresh_s = 0) const;

  ResultsQueries* queries_;
  std::function<int64_t()> now_ms_;
  PageSettings settings_;
  std::string error_;
  LineZone zone_;
  ResultsFilter filter_;
  std::string nav_filter_;  // the filter the request chose, for the links to other pages
  std::string format_;      // "csv" for a table page's CSV
  std::string row_;         // the failures page: the runs behind this row, page_ of them
  int64_t page_ = 0;
  std::string sort_;  // the calibration page's order: "cpk" (the default) or "room"
};

}  // namespace provar::testserver
