// `provar-server report`: yield, failure Pareto, retests and calibration-constant statistics
// over a span of days, for the console (table), spreadsheets (csv) or other tools (json).
#pragma once

#include <string>
#include <vector>

#include "testserver/results/queries.h"

namespace CLI {
class App;
}

namespace provar::testserver {

enum class ReportFormat { kTable, kCsv, kJson };

struct ResultsReport {
  ResultsFilter filter;
  const StationNames* names = nullptr;  // how stations are shown (none: by address)
  std::string zone = "UTC";             // the time zone of the days
  std::vector<YieldRow> yield;
  std::vector<FailureRow> failures;
  std::vector<RetestRow> retests;
  std::vector<ConstantStats> constants;
  std::string table;  // empty: every table; else only this one (yield, failures, ...)
};

// A CSV cell of a wire text: decoded by the Latin-1 rule, a leading '= + - @' (or tab, CR) of a
// text that is not a plain number guarded by a quote, quoted when it holds , " or a line end.
std::string CsvCell(const std::string& bytes);

bool BuildReport(ResultsQueries* queries, const ResultsFilter& filter, ResultsReport* report);
std::string FormatReport(const ResultsReport& report, ReportFormat format);

struct ReportOptions {
  std::string db;
  std::string since;    // YYYY-MM-DD, UTC, inclusive; empty: from the start
  std::string until;    // likewise; empty: to the end
  std::string station;  // a station's name, address or code
  std::string plan;     // calibration or final (test, qtest)
  std::string config;   // the server's configuration: station names
  std::string format = "table";
  std::string table;  // empty: every table
};

// Adds the "report" subcommand to the command line, filling `options`.
CLI::App* AddReportCommand(CLI::App* app, ReportOptions* options);
// Opens the database read-only, prints the report with the stations named by `names`; the
// process exit code.
int RunReport(const ReportOptions& options, const StationNames& names);
// A station as the report and the pages show it: "Calibration 1 (10.4.0.21)", or its address.
std::string StationLabel(const StationNames* names, const std::string& address);

}  // namespace provar::testserver
