/*
 * Gathers the report's four tables through ResultsQueries and renders them as a padded terminal
 * table, CSV sections or one JSON object. RunReport checks the command-line options, opens the
 * database read-only, fills a ResultsReport with BuildReport and prints FormatReport's text,
 * returning 2 for bad options, 1 when the database cannot be opened or read, and 0 otherwise. The
 * report's table field is set before BuildReport so that only the asked-for query runs. The
 * terminal and CSV writers then skip unwanted tables, while the JSON writer always emits all four
 * arrays, leaving the unqueried ones empty.
 */
#include "testserver/results/report.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "testserver/results/json.h"
#include "testserver/results/wire_text.h"

namespace provar::testserver {
namespace {

// A whole of zero or less gives 0 instead of a division by zero; 3 of 4 gives 0.75.
double Ratio(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Formats into a fixed 512-byte buffer that snprintf never overruns, so the rows built here stay
// within that size.
std::string Printf(const char* format, auto... values) {
  char line[512];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// A plain decimal number ("-3", "+1.5e3"): a spreadsheet reads it as a number, never a formula.
bool PlainNumber(const std::string& text) {
  // Empty texts and texts over 40 characters are never plain numbers, so they keep the formula
  // guard.
  if (text.empty() || text.size() > 40) return false;
  char* end = nullptr;
  // strtod must consume the whole text, and the character check then rejects forms strtod also
  // accepts, such as "inf", "nan" or hexadecimal; "+1.5e3" passes both tests, "=1" fails both.
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() &&
         text.find_first_not_of("0123456789+-.eE") == std::string::npos;
}

}  // namespace

std::string CsvCell(const std::string& bytes) {
  // Decoded first so the guard below sees the text as a spreadsheet will; "=SUM(A1)" becomes
  // "'=SUM(A1)" while "-3" is left as it is.
  std::string text = Latin1ToUtf8(bytes);
  // A cell a spreadsheet would take for a formula gets a leading quote.
  if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos &&
      !PlainNumber(text)) {
    text.insert(0, "'");
  }
  // Quotes are added only for a comma, a quote or a line end, and each quote inside is doubled, so
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

namespace {

std::string Csv(const std::string& bytes) { return CsvCell(bytes); }

// A station's name, or its address when it has none.
std::string StationName(const StationNames* names, const std::string& address) {
  // A null names table and an empty name both fall back to the bare address; the CSV and JSON
  // writers print the address in its own column as well.
  std::string name = names ? names->Name(address) : "";
  return name.empty() ? address : name;
}

// A wire text for the terminal, padded to `width` characters (not bytes).
std::string Cell(const std::string& bytes, int width) {
  // TerminalText returns UTF-8; counting only bytes that are not continuation bytes (10xxxxxx)
  // counts characters, so "é", two bytes, counts once. A text already at or over `width` comes
  // back unpadded and uncut.
  std::string text = TerminalText(bytes);
  size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  if (characters < static_cast<size_t>(width)) text.append(width - characters, ' ');
  return text;
}

// An empty table choice wants every table.
bool Wanted(const ResultsReport& r, const char* table) {
  return r.table.empty() || r.table == table;
}

// `none` is "-" in the terminal table and empty in CSV, so a constant without Cpk leaves a blank
// spreadsheet cell.
std::string Cpk(const ConstantStats& s, const char* none) {
  return s.has_cpk ? Printf("%.2f", s.cpk) : std::string(none);
}

std::string Table(const ResultsReport& r) {
  std::string out;
  if (Wanted(r, "yield")) {
    out += "First-pass and final yield per day (" + r.zone + "), station and plan\n";
    out += Printf("%-10s  %-32s  %-11s  %6s  %10s  %7s  %6s\n", "day", "station", "plan", "units",
                  "first-pass", "final", "runs");
    for (const YieldRow& y : r.yield) {
      // A day with retests only has no units of its own to take a yield of.
      std::string first = y.units ? Printf("%.1f%%", 100 * Ratio(y.first_passed, y.units)) : "-";
      std::string last = y.units ? Printf("%.1f%%", 100 * Ratio(y.last_passed, y.units)) : "-";
      // Station and plan go through Cell so that multi-byte names keep the columns aligned.
      out += Printf("%-10s  ", DayText(y.day).c_str()) +
             Cell(StationLabel(r.names, y.address), 32) + "  " + Cell(PlanLabel(y.plan), 11) +
             Printf("  %6lld  %10s  %7s  %6lld\n", static_cast<long long>(y.units), first.c_str(),
                    last.c_str(), static_cast<long long>(y.runs));
    }
  }
  if (Wanted(r, "failures")) {
    // A blank line goes before a section only when one was already written, so a single table
    // starts at its title.
    if (!out.empty()) out += "\n";
    out += "Failure Pareto (first row not Passed of each failed run; a Warning fails a run)\n";
    out += Printf("%-32s  %6s  %7s  %10s\n", "row", "count", "share", "cumulative");
    // The running sum of shares gives the Pareto's cumulative column: shares 0.5 then 0.3 print
    // 50.0% and 80.0%.
    double cumulative = 0;
    for (const FailureRow& f : r.failures) {
      cumulative += f.share;
      out +=
          Cell(f.name, 32) + Printf("  %6lld  %6.1f%%  %9.1f%%\n", static_cast<long long>(f.count),
                                    100 * f.share, 100 * cumulative);
    }
  }
  if (Wanted(r, "retests")) {
    if (!out.empty()) out += "\n";
    out += "Retests per device (units with more than one run)\n";
    out += Printf("%-20s  %-32s  %-11s  %5s  %s\n", "device", "station", "plan", "runs", "latest");
    for (const RetestRow& t : r.retests) {
      out += Printf("%-20llu  ", static_cast<unsigned long long>(t.device)) +
             Cell(StationLabel(r.names, t.address), 32) + "  " + Cell(PlanLabel(t.plan), 11) +
             Printf("  %5lld  %s\n", static_cast<long long>(t.runs),
                    t.last_passed ? "Passed" : "Failed");
    }
  }
  if (Wanted(r, "constants")) {
    if (!out.empty()) out += "\n";
    out +=
        "Calibration constants (judged values; window from the station's constant table;\n"
        "outside: judged values out of the window, texts that are no number included)\n";
    out += Printf("%-16s  %6s  %13s  %11s  %13s  %13s  %13s  %13s  %6s  %7s  %10s\n", "constant",
                  "count", "mean", "sigma", "min", "max", "window low", "window high", "Cpk",
                  "outside", "no number");
    for (const ConstantStats& s : r.constants) {
      out += Cell(s.name, 16) +
             Printf("  %6lld  %13.6g  %11.4g  %13.6g  %13.6g  %13.6g  %13.6g  %6s  %7lld  %10lld\n",
                    static_cast<long long>(s.count), s.mean, s.sigma, s.min, s.max, s.low, s.high,
                    Cpk(s, "-").c_str(), static_cast<long long>(s.outside),
                    static_cast<long long>(s.not_numbers));
    }
  }
  return out;
}

// One section per table, each with its name on a line of its own, a blank line between them;
// --table NAME gives one table alone, as a plain CSV file.
std::string CsvText(const ResultsReport& r) {
  std::string out;
  // With --table set, only the header is written, giving a plain single-table file; otherwise each
  // section gets a "# name" line, and each one after the first a blank line before it.
  auto section = [&](const char* name, const char* header) {
    if (!r.table.empty()) {
      out += header;
      return;
    }
    if (!out.empty()) out += "\n";
    out += std::string("# ") + name + "\n" + header;
  };
  if (Wanted(r, "yield")) {
    section("yield",
            "day,station,address,plan,units,first_pass_yield,final_yield,runs,passed_runs\n");
    for (const YieldRow& y : r.yield) {
      // Yields here are fractions with four decimals (0.7500), not percentages as in the terminal
      // table, and a day without units gives 0.0000 instead of "-".
      out += DayText(y.day) + "," + Csv(StationName(r.names, y.address)) + "," + Csv(y.address) +
             "," + PlanLabel(y.plan) +
             Printf(",%lld,%.4f,%.4f,%lld,%lld\n", static_cast<long long>(y.units),
                    Ratio(y.first_passed, y.units), Ratio(y.last_passed, y.units),
                    static_cast<long long>(y.runs), static_cast<long long>(y.passed_runs));
    }
  }
  if (Wanted(r, "failures")) {
    section("failures", "first_failing_row,count,share,units,unit_share\n");
    for (const FailureRow& f : r.failures) {
      out += Csv(f.name) + Printf(",%lld,%.4f,%lld,%.4f\n", static_cast<long long>(f.count),
                                  f.share, static_cast<long long>(f.units), f.unit_share);
    }
  }
  if (Wanted(r, "retests")) {
    section("retests", "device,station,address,plan,runs,latest_outcome\n");
    for (const RetestRow& t : r.retests) {
      out +=
          Printf("%llu,", static_cast<unsigned long long>(t.device)) +
          Csv(StationName(r.names, t.address)) + "," + Csv(t.address) + "," + PlanLabel(t.plan) +
          Printf(",%lld,%s\n", static_cast<long long>(t.runs), t.last_passed ? "Passed" : "Failed");
    }
  }
  if (Wanted(r, "constants")) {
    section("constants",
            "constant,count,mean,sigma,min,max,window_low,window_high,cpk,outside,not_numbers\n");
    for (const ConstantStats& s : r.constants) {
      out += Csv(s.name) +
             Printf(",%lld,%.10g,%.10g,%.10g,%.10g,%.10g,%.10g,", static_cast<long long>(s.count),
                    s.mean, s.sigma, s.min, s.max, s.low, s.high) +
             Cpk(s, "") +
             Printf(",%lld,%lld\n", static_cast<long long>(s.outside),
                    static_cast<long long>(s.not_numbers));
    }
  }
  return out;
}

std::string Json(const ResultsReport& r) {
  JsonWriter j;
  j.BeginObject().Text("time_zone", r.zone).BeginArray("yield");
  for (const YieldRow& y : r.yield) {
    j.BeginObject()
        .Text("day", DayText(y.day))
        .Text("station", StationName(r.names, y.address))
        .Text("address", y.address)
        .Text("plan", PlanLabel(y.plan))
        .Int("units", y.units)
        .Int("first_passed", y.first_passed)
        .Int("last_passed", y.last_passed)
        .Real("first_pass_yield", Ratio(y.first_passed, y.units))
        .Real("final_yield", Ratio(y.last_passed, y.units))
        .Int("runs", y.runs)
        .Int("passed_runs", y.passed_runs)
        .EndObject();
  }
  j.EndArray().BeginArray("failures");
  for (const FailureRow& f : r.failures) {
    j.BeginObject()
        .Text("row", f.name)
        .Int("count", f.count)
        .Real("share", f.share)
        .Int("units", f.units)
        .Real("unit_share", f.unit_share)
        .EndObject();
  }
  j.EndArray().BeginArray("retests");
  for (const RetestRow& t : r.retests) {
    j.BeginObject()
        .Int("device", static_cast<int64_t>(t.device))
        .Text("station", StationName(r.names, t.address))
        .Text("address", t.address)
        .Text("plan", PlanLabel(t.plan))
        .Int("runs", t.runs)
        .Text("latest", t.last_passed ? "Passed" : "Failed")
        .EndObject();
  }
  j.EndArray().BeginArray("constants");
  for (const ConstantStats& s : r.constants) {
    j.BeginObject()
        .Int("position", s.position)
        .Text("name", s.name)
        .Int("count", s.count)
        .Real("mean", s.mean)
        .Real("sigma", s.sigma)
        .Real("min", s.min)
        .Real("max", s.max)
        .Real("window_low", s.low)
        .Real("window_high", s.high)
        .Int("outside", s.outside)
        .Int("not_numbers", s.not_numbers);
    // A missing Cpk is written as JSON null, not left out, so every constant object has the same
    // keys.
    if (s.has_cpk) {
      j.Real("cpk", s.cpk);
    } else {
      j.Null("cpk");
    }
    j.EndObject();
  }
  j.EndArray().EndObject();
  return j.str() + "\n";
}

}  // namespace

// Unlike StationName, an empty label from `names` is returned as it is; only a null `names` falls
// back to the address.
std::string StationLabel(const StationNames* names, const std::string& address) {
  return names ? names->Label(address) : address;
}

// The zone is read before any table, so a failure there stops the report before any query.
bool BuildReport(ResultsQueries* queries, const ResultsFilter& filter, ResultsReport* report) {
  report->filter = filter;
  report->names = filter.names;
  LineZone zone;
  if (!queries->Zone(&zone)) return false;
  report->zone = zone.name;
  if (!report->table.empty()) {
    // One table asked for: only its query runs.
    const std::string& t = report->table;
    // Each clause is true without a call for the tables not asked for: with "retests", clauses
    // one, two and four hold at once and the Retests call alone decides the result.
    return (t != "yield" || queries->Yield(filter, &report->yield)) &&
           (t != "failures" || queries->Failures(filter, &report->failures)) &&
           (t != "retests" || queries->Retests(filter, &report->retests)) &&
           (t != "constants" || queries->Statistics(filter, &report->constants));
  }
  // The queries run in this order and the first failure stops the rest, leaving the later vectors
  // empty; RunReport then reads the reason from queries.error().
  return queries->Yield(filter, &report->yield) && queries->Failures(filter, &report->failures) &&
         queries->Retests(filter, &report->retests) &&
         queries->Statistics(filter, &report->constants);
}

// kTable and any value the switch does not name both fall through to the terminal table.
std::string FormatReport(const ResultsReport& report, ReportFormat format) {
  switch (format) {
    case ReportFormat::kCsv:
      return CsvText(report);
    case ReportFormat::kJson:
      return Json(report);
    case ReportFormat::kTable:
      break;
  }
  return Table(report);
}

// Only --db is required; --plan also takes test and qtest besides the two its help names, and
// --format shows its default "table" in the help.
CLI::App* AddReportCommand(CLI::App* app, ReportOptions* options) {
  CLI::App* report = app->add_subcommand(
      "report", "Yield, failure Pareto, retests and calibration statistics (read-only)");
  report->add_option("--db", options->db, "SQLite database file or postgresql:// URI")->required();
  report->add_option("--since", options->since, "First day, YYYY-MM-DD (the line's time zone)");
  report->add_option("--until", options->until, "Last day, YYYY-MM-DD (the line's time zone)");
  report->add_option("--station", options->station,
                     "Only this station: its name (from --config), address or code");
  report->add_option("--plan", options->plan, "Only this plan: calibration or final")
      ->check(CLI::IsMember({"calibration", "final", "test", "qtest"}));
  report->add_option("--config", options->config,
                     "The server's configuration file, for the stations' names");
  report->add_option("--format", options->format, "table, csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->capture_default_str();
  report
      ->add_option("--table", options->table,
                   "Only this table: yield, failures, retests or constants")
      ->check(CLI::IsMember({"yield", "failures", "retests", "constants"}));
  return report;
}

// Options are checked before the database is touched: a station that is not UTF-8 or holds a NUL
// byte, or a date ParseDay rejects, prints one line to stderr and returns 2.
int RunReport(const ReportOptions& options, const StationNames& names) {
  ResultsFilter filter;
  filter.station = options.station;
  filter.plan = PlanWord(options.plan);
  filter.names = &names;
  if (!IsUtf8(options.station) || options.station.find('\0') != std::string::npos) {
    std::fprintf(stderr, "provar-server: --station takes a station code\n");
    return 2;
  }
  if ((!options.since.empty() && !ParseDay(options.since, &filter.since_day)) ||
      (!options.until.empty() && !ParseDay(options.until, &filter.until_day))) {
    std::fprintf(stderr, "provar-server: dates are written YYYY-MM-DD\n");
    return 2;
  }
  std::string error;
  // Only a provar-server database at this program's version: anything else is named as such.
  auto link = OpenCheckedReadOnlyLink(options.db, &error);
  // The database name and the error pass through TerminalText before they reach the terminal.
  if (!link) {
    std::fprintf(stderr, "provar-server: %s: %s\n", TerminalText(options.db).c_str(),
                 TerminalText(error).c_str());
    return 1;
  }
  ResultsQueries queries(link.get());
  ResultsReport report;
  report.table = options.table;
  if (!BuildReport(&queries, filter, &report)) {
    std::fprintf(stderr, "provar-server: cannot read the results of %s: %s\n",
                 TerminalText(options.db).c_str(), TerminalText(queries.error()).c_str());
    return 1;
  }
  // Any format text other than csv or json, the default "table" included, gives the terminal
  // table.
  ReportFormat format = options.format == "csv"    ? ReportFormat::kCsv
                        : options.format == "json" ? ReportFormat::kJson
                                                   : ReportFormat::kTable;
  std::fputs(FormatReport(report, format).c_str(), stdout);
  return 0;
}

}  // namespace provar::testserver
