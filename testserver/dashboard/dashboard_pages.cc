#include "testserver/dashboard/dashboard_pages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "testserver/dashboard/svg_chart.h"
#include "testserver/report.h"
#include "testserver/results_json.h"
#include "testserver/results_report.h"
#include "testserver/wire_text.h"

namespace provar::testserver {
namespace {

constexpr int kTodayRuns = 50;
constexpr int kParetoBars = 15;
constexpr int kRunsPerBar = 20;
constexpr int kSeriesPoints = 500;
constexpr int kCalibrationColumns = 6;
constexpr size_t kLongestParameter = 256;

const char* kStyle = R"css(
body{font-family:sans-serif;margin:0;color:#222;background:#f6f7f9}
nav{background:#2c3e50;padding:8px 16px;display:flex;gap:16px;align-items:center}
nav a{color:#fff;text-decoration:none;font-weight:bold}
nav form{margin-left:auto}
main{padding:12px 16px}
h1{font-size:20px;margin:8px 0}
h2{font-size:16px;margin:18px 0 6px}
.figures{display:flex;gap:16px;flex-wrap:wrap}
.figure{background:#fff;border:1px solid #ddd;padding:8px 14px;min-width:150px}
.figure .value{font-size:28px;font-weight:bold}
.figure .label{font-size:12px;color:#555}
.charts{display:flex;gap:16px;flex-wrap:wrap}
.chart{background:#fff;border:1px solid #ddd}
table{border-collapse:collapse;background:#fff;font-size:13px}
td,th{border:1px solid #ddd;padding:3px 8px;text-align:left}
.Passed{color:#1e8449;font-weight:bold}.Warning{color:#b9770e;font-weight:bold}
.Error,.Fatal,.Failed{color:#c0392b;font-weight:bold}
tr.failing td{background:#fdecea}
.out{color:#c0392b;font-weight:bold}
.muted{color:#777}
)css";

std::string Printf(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string Percent(int64_t part, int64_t whole) {
  return whole > 0 ? Printf("%.1f %%", 100.0 * part / whole) : std::string("-");
}

double Ratio(int64_t part, int64_t whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

std::string MacText(uint64_t mac) {
  return Printf("%02X.%02X.%02X.%02X.%02X.%02X", static_cast<unsigned>((mac >> 40) & 0xFF),
                static_cast<unsigned>((mac >> 32) & 0xFF),
                static_cast<unsigned>((mac >> 24) & 0xFF),
                static_cast<unsigned>((mac >> 16) & 0xFF), static_cast<unsigned>((mac >> 8) & 0xFF),
                static_cast<unsigned>(mac & 0xFF));
}

std::string DeviceLink(uint64_t device) {
  std::string serial = std::to_string(device);
  return "<a href=\"/devices/" + serial + "\">" + serial + "</a>";
}

std::string Page(const std::string& title, const std::string& body, bool refresh = false) {
  return std::string("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">") +
         (refresh ? "<meta http-equiv=\"refresh\" content=\"30\">" : "") + "<title>" +
         XmlEscape(title) + " - provar-server</title><link rel=\"icon\" href=\"data:,\"><style>" +
         kStyle +
         "</style></head><body><nav><a href=\"/\">Overview</a><a href=\"/failures\">Failures</a>"
         "<a href=\"/calibration\">Calibration</a><form action=\"/devices\" method=\"get\">"
         "<input name=\"q\" placeholder=\"serial or MAC\" aria-label=\"serial or MAC\">"
         "<button>Find device</button></form></nav><main><h1>" +
         XmlEscape(title) + "</h1>" + body + "</main></body></html>";
}

std::string Figure(const std::string& id, const std::string& value, const std::string& label) {
  return "<div class=\"figure\"><div class=\"value\" id=\"" + id + "\">" + XmlEscape(value) +
         "</div><div class=\"label\">" + XmlEscape(label) + "</div></div>";
}

// The run's outcome as the station gave it: Passed, Failed, or Failed (warning).
std::string Outcome(const RunView& r) {
  if (r.passed) return "<span class=\"Passed\">Passed</span>";
  return "<span class=\"Failed\">" + XmlEscape(r.outcome.empty() ? kOutcomeFailed : r.outcome) +
         "</span>";
}

// One line per run: time, station, plan, device, attempt, outcome, first failing row.
std::string RunsTable(const std::string& id, const std::vector<RunView>& runs) {
  std::string out = "<table id=\"" + id +
                    "\"><tr><th>time (UTC)</th><th>station</th><th>plan</th><th>device</th>"
                    "<th>attempt</th><th>outcome</th><th>first failing row</th></tr>";
  for (const RunView& r : runs) {
    out += "<tr><td>" + FormatTime(r.time_ms) + "</td><td>" + XmlEscape(r.station) + "</td><td>" +
           XmlEscape(r.plan) + "</td><td>" + DeviceLink(r.device) + "</td><td>" +
           std::to_string(r.attempt) + "</td><td>" + Outcome(r) + "</td><td>" +
           XmlEscape(r.failed_name) +
           (r.failed_details.empty() ? "" : ": " + XmlEscape(r.failed_details)) + "</td></tr>";
  }
  return out + "</table>";
}

void RunJson(JsonWriter* j, const RunView& r) {
  j->BeginObject()
      .Int("id", r.id)
      .Text("time", FormatTime(r.time_ms))
      .Int("time_ms", r.time_ms)
      .Text("station", r.station)
      .Text("plan", r.plan)
      .Int("device", static_cast<int64_t>(r.device))
      .Int("attempt", r.attempt)
      .Text("outcome", r.passed ? kOutcomePassed : r.outcome)
      .Text("first_failing_row", r.failed_name)
      .Text("first_failing_status", r.failed_status)
      .Text("first_failing_details", r.failed_details);
  if (!r.rows.empty()) {
    j->BeginArray("rows");
    for (const UploadRow& row : r.rows) {
      j->BeginObject()
          .Text("name", row.name)
          .Text("status", row.status)
          .Text("details", row.details)
          .EndObject();
    }
    j->EndArray();
  }
  j->EndObject();
}

HttpAnswer Json(const std::string& body) {
  HttpAnswer a;
  a.content_type = "application/json";
  a.body = body + "\n";
  return a;
}

HttpAnswer NotFound(const std::string& what, bool json) {
  HttpAnswer a;
  a.status = 404;
  if (json) {
    a = Json(JsonWriter().BeginObject().Text("error", what).EndObject().str());
    a.status = 404;
    return a;
  }
  a.body = Page("Not found", "<p>" + XmlEscape(what) + "</p>");
  return a;
}

bool ParseUnsigned(const std::string& text, int base, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (*end != '\0' || text[0] == '-' || text[0] == '+') return false;
  *value = v;
  return true;
}

}  // namespace

int64_t DashboardPages::Today() const { return now_ms_() / kDayMs; }

ResultsFilter DashboardPages::Window() const {
  ResultsFilter window;
  window.until_day = Today();
  window.since_day = window.until_day - (kDashboardDays - 1);
  return window;
}

HttpAnswer DashboardPages::Get(const std::string& path,
                               const std::map<std::string, std::string>& query, bool* failed) {
  HttpAnswer answer;
  bool json = path.rfind("/api/", 0) == 0;
  *failed = false;
  // Every parameter is a UTF-8 text without NUL: anything else is refused, never passed on.
  bool valid = IsUtf8(path) && path.find('\0') == std::string::npos;
  for (const auto& [key, value] : query) {
    valid = valid && IsUtf8(key) && IsUtf8(value) && key.find('\0') == std::string::npos &&
            value.find('\0') == std::string::npos && value.size() <= kLongestParameter;
  }
  if (!valid) {
    answer = Json(JsonWriter()
                      .BeginObject()
                      .Text("error", "parameters are UTF-8 texts without NUL")
                      .EndObject()
                      .str());
    if (!json) {
      answer.content_type = "text/plain; charset=utf-8";
      answer.body = "parameters are UTF-8 texts without NUL\n";
    }
    answer.status = 400;
    return answer;
  }
  std::string route = json ? path.substr(4) : path;
  bool ok = true;
  if (route == "/" || route == "/summary") {
    ok = Overview(&answer, json);
  } else if (route == "/failures") {
    ok = Failures(&answer, json);
  } else if (route == "/devices" && !json) {
    auto q = query.find("q");
    ok = Search(q == query.end() ? "" : q->second, &answer);
  } else if (route.rfind("/devices/", 0) == 0) {
    ok = Device(route.substr(9), &answer, json);
  } else if (route == "/calibration") {
    ok = Calibration(&answer, json);
  } else if (route == "/report" && json) {
    ok = Report(query, &answer);
  } else if (path == "/favicon.ico") {
    answer.status = 204;  // no icon, and no error in the browser's console for asking
    answer.content_type = "image/x-icon";
  } else {
    answer = NotFound("No page " + path, json);
  }
  *failed = !ok;
  if (!ok) {
    // The database's own words stay in the server's log: they can tell a stranger too much.
    error_ = queries_->error();
    answer = HttpAnswer{};
    answer.status = 500;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "cannot read the results now; the server's log says why\n";
  }
  return answer;
}

bool DashboardPages::Overview(HttpAnswer* answer, bool json) {
  const int64_t today = Today();
  const ResultsFilter window = Window();
  std::vector<YieldRow> yield;
  std::vector<FailureRow> failures;
  std::vector<RunView> runs;
  if (!queries_->Yield(window, &yield) || !queries_->Failures(window, &failures) ||
      !queries_->LatestRuns(today * kDayMs, "", kTodayRuns, &runs)) {
    return false;
  }
  // Per day (every station together) and per station and plan, over the window.
  std::map<int64_t, YieldRow> by_day;
  std::map<std::pair<std::string, std::string>, YieldRow> by_station;
  YieldRow total, today_row;
  for (const YieldRow& y : yield) {
    for (YieldRow* sum : {&by_day[y.day], &by_station[{y.station, y.plan}], &total}) {
      sum->units += y.units;
      sum->first_passed += y.first_passed;
      sum->last_passed += y.last_passed;
      sum->runs += y.runs;
      sum->passed_runs += y.passed_runs;
    }
    if (y.day == today) {
      today_row.runs += y.runs;
      today_row.passed_runs += y.passed_runs;
    }
  }
  if (json) {
    JsonWriter j;
    j.BeginObject()
        .Text("today", DayText(today))
        .Int("window_days", kDashboardDays)
        .Int("units", total.units)
        .Int("first_passed", total.first_passed)
        .Int("last_passed", total.last_passed)
        .Real("first_pass_yield", Ratio(total.first_passed, total.units) / 100)
        .Real("final_yield", Ratio(total.last_passed, total.units) / 100)
        .Int("runs_today", today_row.runs)
        .Int("passed_runs_today", today_row.passed_runs)
        .BeginArray("per_day");
    for (const auto& [day, y] : by_day) {
      j.BeginObject()
          .Text("day", DayText(day))
          .Int("units", y.units)
          .Int("first_passed", y.first_passed)
          .Int("last_passed", y.last_passed)
          .Int("runs", y.runs)
          .EndObject();
    }
    j.EndArray().BeginArray("per_station");
    for (const auto& [key, y] : by_station) {
      j.BeginObject()
          .Text("station", key.first)
          .Text("plan", key.second)
          .Int("units", y.units)
          .Int("first_passed", y.first_passed)
          .Int("last_passed", y.last_passed)
          .Int("runs", y.runs)
          .EndObject();
    }
    j.EndArray().BeginArray("top_failures");
    for (size_t i = 0; i < failures.size() && i < 5; ++i) {
      j.BeginObject()
          .Text("row", failures[i].name)
          .Int("count", failures[i].count)
          .Real("share", failures[i].share)
          .EndObject();
    }
    j.EndArray().BeginArray("today_runs");
    for (const RunView& r : runs) RunJson(&j, r);
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }

  std::string body = "<div class=\"figures\">" +
                     Figure("first-pass-yield", Percent(total.first_passed, total.units),
                            "first-pass yield, last " + std::to_string(kDashboardDays) + " days") +
                     Figure("final-yield", Percent(total.last_passed, total.units),
                            "final yield, last " + std::to_string(kDashboardDays) + " days") +
                     Figure("units", std::to_string(total.units), "units tested") +
                     Figure("runs-today", std::to_string(today_row.runs),
                            "runs today (" + DayText(today) + " UTC)") +
                     Figure("passed-today", std::to_string(today_row.passed_runs), "passed today") +
                     "</div>";
  std::vector<std::string> day_labels;
  BarSeries fpy{"first-pass yield", "#2980b9", {}}, fy{"final yield", "#27ae60", {}};
  for (const auto& [day, y] : by_day) {
    day_labels.push_back(DayText(day).substr(5));
    fpy.values.push_back(Ratio(y.first_passed, y.units));
    fy.values.push_back(Ratio(y.last_passed, y.units));
  }
  std::vector<std::string> station_labels;
  BarSeries sfpy{"first-pass yield", "#2980b9", {}}, sfy{"final yield", "#27ae60", {}};
  for (const auto& [key, y] : by_station) {
    station_labels.push_back(key.first + " " + key.second);
    sfpy.values.push_back(Ratio(y.first_passed, y.units));
    sfy.values.push_back(Ratio(y.last_passed, y.units));
  }
  body += "<div class=\"charts\"><div><h2>Yield per day</h2>" +
          BarChart("yield-per-day", day_labels, {fpy, fy}, 100, "%") +
          "</div><div><h2>Yield per station and plan</h2>" +
          BarChart("yield-per-station", station_labels, {sfpy, sfy}, 100, "%") + "</div></div>";
  body += "<h2>Top failures, last " + std::to_string(kDashboardDays) +
          " days</h2><table id=\"top-failures\"><tr><th>first failing row</th><th>runs</th>"
          "<th>share</th></tr>";
  for (size_t i = 0; i < failures.size() && i < 5; ++i) {
    body += "<tr><td><a href=\"/failures#row-" + std::to_string(i + 1) + "\">" +
            XmlEscape(failures[i].name) + "</a></td><td>" + std::to_string(failures[i].count) +
            "</td><td>" + Printf("%.1f %%", 100 * failures[i].share) + "</td></tr>";
  }
  body += "</table><h2>Today's runs (latest " + std::to_string(kTodayRuns) + ")</h2>" +
          RunsTable("today-runs", runs);
  answer->body = Page("Line overview", body, true);
  return true;
}

bool DashboardPages::Failures(HttpAnswer* answer, bool json) {
  const ResultsFilter window = Window();
  std::vector<FailureRow> failures;
  if (!queries_->Failures(window, &failures)) return false;
  if (failures.size() > static_cast<size_t>(kParetoBars)) failures.resize(kParetoBars);
  std::vector<std::vector<RunView>> behind(failures.size());
  for (size_t i = 0; i < failures.size(); ++i) {
    if (!queries_->LatestRuns(window.since_day * kDayMs, failures[i].name, kRunsPerBar,
                              &behind[i])) {
      return false;
    }
  }
  if (json) {
    JsonWriter j;
    j.BeginObject().Int("window_days", kDashboardDays).BeginArray("pareto");
    for (size_t i = 0; i < failures.size(); ++i) {
      j.BeginObject()
          .Text("row", failures[i].name)
          .Int("count", failures[i].count)
          .Real("share", failures[i].share)
          .BeginArray("latest_runs");
      for (const RunView& r : behind[i]) RunJson(&j, r);
      j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }
  std::vector<std::string> labels, links;
  std::vector<int64_t> counts;
  std::string table =
      "<table id=\"pareto\"><tr><th>#</th><th>first failing row</th><th>runs</th><th>share</th>"
      "</tr>";
  std::string sections;
  for (size_t i = 0; i < failures.size(); ++i) {
    const std::string anchor = "row-" + std::to_string(i + 1);
    labels.push_back(failures[i].name);
    counts.push_back(failures[i].count);
    links.push_back("#" + anchor);
    table += "<tr><td>" + std::to_string(i + 1) + "</td><td><a href=\"#" + anchor + "\">" +
             XmlEscape(failures[i].name) + "</a></td><td>" + std::to_string(failures[i].count) +
             "</td><td>" + Printf("%.1f %%", 100 * failures[i].share) + "</td></tr>";
    sections += "<h2 id=\"" + anchor + "\">" + std::to_string(i + 1) + ". " +
                XmlEscape(failures[i].name) + " (" + std::to_string(failures[i].count) +
                " runs; latest " + std::to_string(kRunsPerBar) + ")</h2>" +
                RunsTable("runs-" + anchor, behind[i]);
  }
  answer->body =
      Page("Failures, last " + std::to_string(kDashboardDays) + " days",
           ParetoChart("pareto-chart", labels, counts, links) + table + "</table>" + sections);
  return true;
}

bool DashboardPages::Search(const std::string& text, HttpAnswer* answer) {
  std::string q;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) q += c;
  }
  uint64_t serial = 0;
  bool digits = !q.empty() && std::all_of(q.begin(), q.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  if (digits && q.size() != 12 && ParseUnsigned(q, 10, &serial)) {
    answer->status = 302;
    answer->location = "/devices/" + std::to_string(serial);
    return true;
  }
  // A MAC: twelve hexadecimal digits, with or without separators.
  std::string hex;
  for (char c : q) {
    if (c != ':' && c != '.' && c != '-') hex += c;
  }
  uint64_t mac = 0;
  if (hex.size() == 12 && ParseUnsigned(hex, 16, &mac)) {
    bool found = false;
    if (!queries_->DeviceOfMac(mac, &found, &serial)) return false;
    if (found) {
      answer->status = 302;
      answer->location = "/devices/" + std::to_string(serial);
      return true;
    }
    *answer = NotFound("No device has the MAC " + MacText(mac) + ".", false);
    return true;
  }
  *answer = NotFound("Give a serial number (520010417) or a MAC (0A.5D.C3.00.20.01).", false);
  return true;
}

bool DashboardPages::Device(const std::string& serial_text, HttpAnswer* answer, bool json) {
  uint64_t serial = 0;
  if (!ParseUnsigned(serial_text, 10, &serial)) {
    *answer = NotFound("No such device: " + serial_text, json);
    return true;
  }
  DeviceView d;
  if (!queries_->Device(serial, &d)) return false;
  if (d.Empty()) {
    *answer = NotFound("Nothing is recorded for device " + std::to_string(serial) + ".", json);
    return true;
  }
  if (json) {
    JsonWriter j;
    j.BeginObject().Int("serial", static_cast<int64_t>(serial));
    if (d.serial_allocated) {
      j.BeginObject("serial_allocation")
          .Text("station", d.serial_station)
          .Text("time", FormatTime(d.serial_time_ms))
          .EndObject();
    }
    j.BeginArray("macs");
    for (const MacView& m : d.macs) {
      j.BeginObject().Text("mac", MacText(m.mac)).Text("time", FormatTime(m.time_ms)).EndObject();
    }
    j.EndArray().BeginArray("runs");
    for (const RunView& r : d.runs) RunJson(&j, r);
    j.EndArray().BeginArray("calibrations");
    for (const CalibrationView& c : d.calibrations) {
      j.BeginObject()
          .Text("time", FormatTime(c.time_ms))
          .Text("station", c.station)
          .Text("meter_name", c.meter_name)
          .Text("meter_serial", c.meter_serial)
          .BeginArray("constants");
      for (const ConstantValue& v : c.constants) {
        j.BeginObject().Text("name", v.name);
        if (v.number) {
          j.Real("value", v.value);
        } else {
          j.Null("value");
        }
        j.Text("text", v.text)
            .Bool("judged", v.judged)
            .Bool("outside", v.judged && v.outside)
            .Real("window_low", v.low)
            .Real("window_high", v.high)
            .EndObject();
      }
      j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }

  std::string body;
  if (IsDefaultSerial(serial)) {
    body += "<p id=\"default-serial\" class=\"muted\">" + std::to_string(serial) +
            " is a default serial: its runs are of devices that were never serialized, each "
            "counted as a unit of its own.</p>";
  }
  body += "<h2>Identity</h2><table id=\"identity\"><tr><th>serial</th><td>" +
          std::to_string(serial) + "</td></tr><tr><th>serial handed out</th><td>" +
          (d.serial_allocated
               ? FormatTime(d.serial_time_ms) + " to station " + XmlEscape(d.serial_station)
               : std::string("<span class=\"muted\">not by this "
                             "server</span>")) +
          "</td></tr>";
  for (const MacView& m : d.macs) {
    body += "<tr><th>MAC</th><td>" + MacText(m.mac) + " (" + FormatTime(m.time_ms) + ")</td></tr>";
  }
  body += "</table><h2>Runs</h2>";
  if (d.runs.empty()) body += "<p class=\"muted\">No runs recorded.</p>";
  int index = 0;
  for (const RunView& r : d.runs) {
    ++index;
    body += "<h3 id=\"run-" + std::to_string(index) + "\">" + FormatTime(r.time_ms) +
            " &middot; station " + XmlEscape(r.station) + " &middot; " + XmlEscape(r.plan) +
            " &middot; attempt " + std::to_string(r.attempt) + " &middot; " + Outcome(r) +
            "</h3><table class=\"run-rows\" id=\"run-rows-" + std::to_string(index) +
            "\"><tr><th>row</th><th>status</th><th>details</th></tr>";
    bool seen_failure = false;
    for (const UploadRow& row : r.rows) {
      bool first_failing =
          !seen_failure && !r.passed && row.name == r.failed_name && row.status == r.failed_status;
      seen_failure = seen_failure || first_failing;
      body += std::string("<tr") + (first_failing ? " class=\"failing\"" : "") + "><td>" +
              XmlEscape(row.name) + "</td><td class=\"" + XmlEscape(row.status) + "\">" +
              XmlEscape(row.status) + "</td><td>" + XmlEscape(row.details) + "</td></tr>";
    }
    body += "</table>";
  }
  body += "<h2>Calibration</h2>";
  if (d.calibrations.empty()) {
    body += "<p class=\"muted\">No calibration recorded.</p>";
  } else {
    // One column per calibration, the latest at the right.
    size_t first = d.calibrations.size() > static_cast<size_t>(kCalibrationColumns)
                       ? d.calibrations.size() - kCalibrationColumns
                       : 0;
    body +=
        "<table id=\"calibration-history\"><tr><th>calibrated</th><th>station</th>"
        "<th>meter</th><th>meter serial</th></tr>";
    for (const CalibrationView& c : d.calibrations) {
      body += "<tr><td>" + FormatTime(c.time_ms) + "</td><td>" + XmlEscape(c.station) +
              "</td><td>" + XmlEscape(c.meter_name) + "</td><td>" + XmlEscape(c.meter_serial) +
              "</td></tr>";
    }
    body +=
        "</table><h2>Constants</h2><table id=\"constants\"><tr><th>constant</th><th>window</th>";
    for (size_t k = first; k < d.calibrations.size(); ++k) {
      body += "<th>" + FormatTime(d.calibrations[k].time_ms).substr(0, 16) + "</th>";
    }
    body += "</tr>";
    for (const ConstantWindow& w : ConstantWindows()) {
      body += "<tr><td>" + XmlEscape(w.name) + "</td><td>" + Printf("%.6g … %.6g", w.low, w.high) +
              "</td>";
      for (size_t k = first; k < d.calibrations.size(); ++k) {
        const auto& values = d.calibrations[k].constants;
        auto v = std::find_if(values.begin(), values.end(),
                              [&](const ConstantValue& c) { return c.position == w.position; });
        // A text that is no number is shown as sent, and judged out of window.
        std::string shown;
        if (v != values.end()) {
          shown = v->number ? Printf("%.9g", v->value) : XmlEscape(v->text.substr(0, 80));
        }
        if (v == values.end()) {
          body += "<td class=\"muted\">-</td>";
        } else if (!v->judged) {
          body += "<td class=\"muted\">" + shown + " (not judged)</td>";
        } else {
          body += std::string("<td") + (v->outside ? " class=\"out\"" : "") + ">" + shown +
                  (v->number ? "" : " (no number)") + "</td>";
        }
      }
      body += "</tr>";
    }
    body += "</table>";
  }
  answer->body = Page("Device " + std::to_string(serial), body);
  return true;
}

bool DashboardPages::Calibration(HttpAnswer* answer, bool json) {
  std::vector<ConstantStats> stats;
  if (!queries_->Statistics({}, &stats)) return false;
  std::vector<std::vector<SeriesPoint>> series(ConstantWindows().size());
  for (const ConstantWindow& w : ConstantWindows()) {
    if (!queries_->Series(w.position, kSeriesPoints, &series[static_cast<size_t>(w.position)])) {
      return false;
    }
  }
  if (json) {
    JsonWriter j;
    j.BeginObject().BeginArray("constants");
    for (const ConstantWindow& w : ConstantWindows()) {
      auto s = std::find_if(stats.begin(), stats.end(),
                            [&](const ConstantStats& c) { return c.position == w.position; });
      j.BeginObject()
          .Text("name", w.name)
          .Real("window_low", w.low)
          .Real("window_high", w.high)
          .Int("count", s == stats.end() ? 0 : s->count);
      if (s != stats.end()) {
        j.Real("mean", s->mean).Real("sigma", s->sigma).Real("min", s->min).Real("max", s->max);
        j.Int("outside", s->outside).Int("not_numbers", s->not_numbers);
        if (s->has_cpk) j.Real("cpk", s->cpk);
      }
      j.BeginArray("latest");
      for (const SeriesPoint& p : series[static_cast<size_t>(w.position)]) {
        j.BeginObject()
            .Text("time", FormatTime(p.time_ms))
            .Real("value", p.value)
            .Int("device", static_cast<int64_t>(p.device))
            .EndObject();
      }
      j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }
  std::string body =
      "<p>Every unit's judged constants (the HR constants of units without the HR path are not "
      "judged). Histograms and control charts show the latest " +
      std::to_string(kSeriesPoints) +
      " units; the statistics take all of them. Red lines: the station's tolerance window.</p>"
      "<table id=\"constant-stats\"><tr><th>constant</th><th>count</th><th>mean</th>"
      "<th>sigma</th><th>min</th><th>max</th><th>window</th><th>Cpk</th>"
      "<th>outside window</th><th>no number</th></tr>";
  for (const ConstantStats& s : stats) {
    body += "<tr><td><a href=\"#c" + std::to_string(s.position) + "\">" + XmlEscape(s.name) +
            "</a></td><td>" + std::to_string(s.count) + "</td><td>" + Printf("%.6g", s.mean) +
            "</td><td>" + Printf("%.4g", s.sigma) + "</td><td>" + Printf("%.6g", s.min) +
            "</td><td>" + Printf("%.6g", s.max) + "</td><td>" +
            Printf("%.6g … %.6g", s.low, s.high) + "</td><td>" +
            (s.has_cpk ? Printf("%.2f", s.cpk) : std::string("-")) + "</td><td" +
            (s.outside > 0 ? " class=\"out\"" : "") + ">" + std::to_string(s.outside) +
            "</td><td>" + std::to_string(s.not_numbers) + "</td></tr>";
  }
  body += "</table>";
  for (const ConstantWindow& w : ConstantWindows()) {
    const auto& points = series[static_cast<size_t>(w.position)];
    std::vector<double> values;
    std::vector<TimePoint> in_time;
    for (auto p = points.rbegin(); p != points.rend(); ++p) {
      values.push_back(p->value);
      in_time.push_back(TimePoint{p->time_ms, p->value});
    }
    const std::string id = "c" + std::to_string(w.position);
    body += "<h2 id=\"" + id + "\">" + XmlEscape(w.name) + "</h2><div class=\"charts\">" +
            Histogram("histogram-" + id, values, w.low, w.high) +
            ControlChart("control-" + id, in_time, w.low, w.high) + "</div>";
  }
  answer->body = Page("Calibration constants", body);
  return true;
}

bool DashboardPages::Report(const std::map<std::string, std::string>& query, HttpAnswer* answer) {
  ResultsFilter filter;
  auto get = [&](const char* key) {
    auto found = query.find(key);
    return found == query.end() ? std::string() : found->second;
  };
  filter.station = get("station");
  if ((!get("since").empty() && !ParseDay(get("since"), &filter.since_day)) ||
      (!get("until").empty() && !ParseDay(get("until"), &filter.until_day))) {
    *answer =
        Json(JsonWriter().BeginObject().Text("error", "dates are YYYY-MM-DD").EndObject().str());
    answer->status = 400;
    return true;
  }
  ResultsReport report;
  if (!BuildReport(queries_, filter, &report)) return false;
  *answer = Json(FormatReport(report, ReportFormat::kJson));
  answer->body.pop_back();  // FormatReport ends its JSON with a line end already
  return true;
}

}  // namespace provar::testserver
