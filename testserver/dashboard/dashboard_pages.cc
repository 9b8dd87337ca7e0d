/*
 * Builds every dashboard answer. Get first checks that the path and parameters are UTF-8 without
 * NUL and reads the line's time zone. It then parses the shared filter into filter_, format_,
 * row_, page_ and sort_, and routes to one page method. Each page method reads from queries_ and
 * renders the same data as HTML, as JSON under /api/, or as CSV when format=csv. A false return
 * means a query failed, and Get then replaces the answer with a plain 500. The member state is set
 * per request, so ReadFilter must run in Get before any page method reads it.
 */
#include "testserver/dashboard/dashboard_pages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "testserver/admin/store_text.h"
#include "testserver/dashboard/svg_chart.h"
#include "testserver/results/json.h"
#include "testserver/results/report.h"
#include "testserver/results/wire_text.h"

namespace provar::testserver {
namespace {

// The most runs listed under the overview's latest runs.
constexpr int kTodayRuns = 50;
// The failures page keeps this many first failing rows, those with the most units.
constexpr int kParetoBars = 15;
// Runs listed under each Pareto bar's section.
constexpr int kRunsPerBar = 20;
// The device page shows at most this many calibrations as constant columns, the latest ones.
constexpr int kCalibrationColumns = 6;
// The longest query value accepted, in bytes; a longer one makes Get answer 400.
constexpr size_t kLongestParameter = 256;
// Runs listed under the live page's latest results.
constexpr int kLiveResults = 20;
// The page size of the runs behind one failing row; one more run is read to learn whether an older
// page exists.
constexpr int kFailingRunsPerPage = 50;
// Pages of runs behind a failure reach back this far (the runs are read from the newest on).
constexpr uint64_t kLastPage = 200;
// Seconds between reloads of the live page, through the meta refresh tag.
constexpr int kLiveRefreshS = 10;
// A device given up stays on the live page this long after it was abandoned.
constexpr int64_t kAbandonedShownMs = 24 * 3600000;

// Inlined into every page's head, so a page needs no second request for its styles. Status words
// become class names in run rows, which is how Passed, Warning, Error, Fatal and Failed get their
// colours.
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
.Passed{color:#1e8449;font-weight:bold}.Warning{color:#8a5a00;font-weight:bold}
.Error,.Fatal,.Failed{color:#c0392b;font-weight:bold}
tr.failing td,tr.abandoned td{background:#fdecea}
.out{color:#c0392b;font-weight:bold}
.cpk-amber{background:#fff3cd;color:#6b4a00}.cpk-red{background:#fdecea;color:#a61b1b;font-weight:bold}
.muted{color:#595959}
.n{text-align:right;font-variant-numeric:tabular-nums}
.scroll{max-width:100%;overflow-x:auto}
.filters{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin:4px 0 10px}
.filters .presets a{margin-right:8px}
.filters .current{font-weight:bold}
.note{background:#fff6d6;border:1px solid #c9a400;padding:6px 10px}
details.run{background:#fff;border:1px solid #ddd;margin:6px 0;padding:4px 8px}
svg.chart{max-width:100%;height:auto}
@media (max-width:600px){nav{flex-wrap:wrap}nav form{margin-left:0}main{padding:8px}}
)css";

// Formats into a 256-byte buffer, and snprintf cuts longer output at 255 characters, so callers
// pass short formats for numbers and labels.
std::string Printf(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Shows "-" instead of dividing by zero: 3 of 8 gives "37.5 %", and 3 of 0 gives "-".
std::string Percent(int64_t part, int64_t whole) {
  return whole > 0 ? Printf("%.1f %%", 100.0 * part / whole) : std::string("-");
}

// The same share as a number in percent, 0 when whole is 0. Callers divide by 100 to get a
// fraction for JSON and CSV.
double Ratio(int64_t part, int64_t whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

// Takes the low 48 bits as six bytes, most significant first: 0x0A5DC3002001 gives
// 0A.5D.C3.00.20.01.
std::string MacText(uint64_t mac) {
  return Printf("%02X.%02X.%02X.%02X.%02X.%02X", static_cast<unsigned>((mac >> 40) & 0xFF),
                static_cast<unsigned>((mac >> 32) & 0xFF),
                static_cast<unsigned>((mac >> 24) & 0xFF),
                static_cast<unsigned>((mac >> 16) & 0xFF), static_cast<unsigned>((mac >> 8) & 0xFF),
                static_cast<unsigned>(mac & 0xFF));
}

// A link to a device's page, landing on one of its runs when `run` is set.
std::string DeviceLink(uint64_t device, int64_t run = 0) {
  // For device 7 and run 42 the link is /devices/7#run-42, the anchor Device gives each run's
  // details.
  std::string serial = std::to_string(device);
  return "<a href=\"/devices/" + serial + (run ? "#run-" + std::to_string(run) : "") + "\">" +
         serial + "</a>";
}

// A query parameter's value as it goes into a link.
std::string UrlText(const std::string& text) {
  // Percent-encodes every byte except letters, digits and - _ . ~, so "A B/1" becomes A%20B%2F1.
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += Printf("%%%02X", c);
    }
  }
  return out;
}

// `filter` ("since=...&amp;until=...", or empty) goes with the links to the other pages, so a
// reader who chose a window or a station keeps it from page to page.
std::string Page(const std::string& title, const std::string& body, int refresh_s = 0,
                 const std::string& top = "", const std::string& filter = "") {
  // Every nav link carries the filter, so a chosen window survives moving between pages. The
  // device search form does not carry it.
  const std::string q = filter.empty() ? "" : "?" + filter;
  return std::string("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">") +
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">" +
         (refresh_s > 0
              ? "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh_s) + "\">"
              : std::string()) +
         "<title>" + XmlEscape(title) +
         " - provar-server</title><link rel=\"icon\" href=\"data:,\"><style>" + kStyle +
         "</style></head><body><nav><a href=\"/" + q + "\">Overview</a><a href=\"/failures" + q +
         "\">Failures</a><a href=\"/calibration" + q + "\">Calibration</a><a href=\"/live" + q +
         "\">Live</a><form action=\"/devices\" method=\"get\">"
         "<input name=\"q\" placeholder=\"serial or MAC\" aria-label=\"serial or MAC\">"
         "<button>Find device</button></form></nav><main><h1>" +
         XmlEscape(title) + "</h1>" + top + body + "</main></body></html>";
}

// "45 s", "12 min", "2 h 05 min", "3 d 4 h": how long ago, for a reader at the line.
std::string Age(int64_t ms) {
  // Negative ages show as 0 s. For example, 7500000 ms is 7500 s, which gives "2 h 05 min".
  const int64_t s = std::max<int64_t>(ms, 0) / 1000;
  if (s < 60) return Printf("%lld s", static_cast<long long>(s));
  if (s < 3600) return Printf("%lld min", static_cast<long long>(s / 60));
  if (s < 86400) {
    return Printf("%lld h %02lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  }
  return Printf("%lld d %lld h", static_cast<long long>(s / 86400),
                static_cast<long long>(s % 86400 / 3600));
}

// The value and label are escaped, but the id is written raw, so it must be a fixed identifier.
std::string Figure(const std::string& id, const std::string& value, const std::string& label) {
  return "<div class=\"figure\"><div class=\"value\" id=\"" + id + "\">" + XmlEscape(value) +
         "</div><div class=\"label\">" + XmlEscape(label) + "</div></div>";
}

// The run's outcome as the station gave it: Passed, Failed, or Failed (warning).
std::string Outcome(const RunView& r) {
  // A failed run whose outcome text is empty shows the standard failed word.
  if (r.passed) return "<span class=\"Passed\">Passed</span>";
  return "<span class=\"Failed\">" + XmlEscape(r.outcome.empty() ? kOutcomeFailed : r.outcome) +
         "</span>";
}

// One line per run: time, station, plan, device, attempt, outcome, first failing row.
std::string RunsTable(const std::string& id, const std::vector<RunView>& runs, const LineZone& zone,
                      const StationNames* names) {
  // The time header names the zone because each time below is written in the line's zone.
  std::string out = "<div class=\"scroll\"><table id=\"" + id + "\"><tr><th>time (" +
                    XmlEscape(zone.name) +
                    ")</th><th>station</th><th>plan</th><th>device</th>"
                    "<th>attempt</th><th>outcome</th><th>first failing row</th></tr>";
  for (const RunView& r : runs) {
    out += "<tr><td>" + zone.TimeText(r.time_ms) + "</td><td>" +
           XmlEscape(StationLabel(names, r.address)) + "</td><td>" + XmlEscape(PlanLabel(r.plan)) +
           "</td><td>" + DeviceLink(r.device, r.id) + "</td><td>" + std::to_string(r.attempt) +
           "</td><td>" + Outcome(r) + "</td><td>" + XmlEscape(r.failed_name) +
           (r.failed_details.empty() ? "" : ": " + XmlEscape(r.failed_details)) + "</td></tr>";
  }
  return out + "</table></div>";
}

// The station falls back to the address when names is null or has no name for it. Rows are written
// only when the run carries them.
void RunJson(JsonWriter* j, const RunView& r, const LineZone& zone, const StationNames* names) {
  std::string name = names ? names->Name(r.address) : "";
  j->BeginObject()
      .Int("id", r.id)
      .Text("time", zone.TimeText(r.time_ms))
      .Int("time_ms", r.time_ms)
      .Text("station", name.empty() ? r.address : name)
      .Text("address", r.address)
      .Text("plan", PlanLabel(r.plan))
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

// Ends the body with a line end. Report removes the extra one, because FormatReport ends its own
// JSON with one.
HttpAnswer Json(const std::string& body) {
  HttpAnswer a;
  a.content_type = "application/json";
  a.body = body + "\n";
  return a;
}

// The body is sent as given; each CSV builder ends its own lines.
HttpAnswer Csv(const std::string& body) {
  HttpAnswer a;
  a.content_type = "text/csv; charset=utf-8";
  a.body = body;
  return a;
}

// Runs as CSV, one line each, as RunsTable shows them.
std::string RunsCsv(const std::vector<RunView>& runs, const LineZone& zone,
                    const StationNames* names) {
  // The name and address are separate columns; a station with no name gets an empty name cell.
  std::string csv = "time,station,address,plan,device,attempt,outcome,first_failing_row,details\n";
  for (const RunView& r : runs) {
    const std::string station = names ? names->Name(r.address) : "";
    csv += zone.TimeText(r.time_ms) + "," + CsvCell(station) + "," + CsvCell(r.address) + "," +
           PlanLabel(r.plan) + "," + std::to_string(r.device) + "," + std::to_string(r.attempt) +
           "," + CsvCell(r.passed ? kOutcomePassed : r.outcome) + "," + CsvCell(r.failed_name) +
           "," + CsvCell(r.failed_details) + "\n";
  }
  return csv;
}

// The JSON branch rebuilds the answer through Json, which starts from a fresh HttpAnswer, so 404
// is set again after it.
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

// Accepts 1 to 20 characters that strtoull reads to the end, so "12a" fails on its leftover
// character. A leading sign is refused because strtoull would take "-1" as a huge value.
bool ParseUnsigned(const std::string& text, int base, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (*end != '\0' || text[0] == '-' || text[0] == '+') return false;
  *value = v;
  return true;
}

}  // namespace

// Today's day number in the line's zone, taken from the injected clock now_ms_.
int64_t DashboardPages::Today() const { return zone_.Day(now_ms_()); }

// Resets the filter on every request so nothing carries over from the last one. The default window
// is kDashboardDays days ending today, today included, hence the minus one: a window of 7 would
// start six days back.
bool DashboardPages::ReadFilter(const std::map<std::string, std::string>& query, std::string* why) {
  auto get = [&](const char* key) {
    auto found = query.find(key);
    return found == query.end() ? std::string() : found->second;
  };
  filter_ = ResultsFilter{};
  filter_.names = settings_.names;
  filter_.until_day = Today();
  filter_.since_day = filter_.until_day - (kDashboardDays - 1);
  // A bad date sets why and leaves filter_ half set. Get then answers 400, and no page reads the
  // filter.
  if ((!get("since").empty() && !ParseDay(get("since"), &filter_.since_day)) ||
      (!get("until").empty() && !ParseDay(get("until"), &filter_.until_day))) {
    *why = "dates are YYYY-MM-DD";
    return false;
  }
  filter_.station = get("station");
  const std::string plan = get("plan");
  if (!plan.empty() && plan != "calibration" && plan != "final") {
    *why = "plan is calibration or final";
    return false;
  }
  // By now plan is empty, calibration or final, so PlanWord sees only those.
  filter_.plan = PlanWord(plan);
  format_ = get("format");
  row_ = get("row");
  page_ = 0;
  uint64_t page = 0;
  // The page runs from 0 to kLastPage; at 50 runs a page, the last page starts 10,000 runs back
  // from the newest.
  if (!get("page").empty() && (!ParseUnsigned(get("page"), 10, &page) || page > kLastPage)) {
    *why = "page is a number from 0 to " + std::to_string(kLastPage);
    return false;
  }
  page_ = static_cast<int64_t>(page);
  sort_ = get("sort");
  // Any sort other than cpk or room is refused. Empty leaves the Calibration page on its default
  // sort by Cpk.
  if (!sort_.empty() && sort_ != "cpk" && sort_ != "room") {
    *why = "sort is cpk or room";
    return false;
  }
  return true;
}

// The query comes already escaped for HTML (&amp;), so it goes into an href as is. The station is
// percent-encoded and the days are written as YYYY-MM-DD.
std::string DashboardPages::FilterQuery(const ResultsFilter& f) const {
  std::string q = "since=" + DayText(f.since_day) + "&amp;until=" + DayText(f.until_day);
  if (!f.station.empty()) q += "&amp;station=" + UrlText(f.station);
  if (!f.plan.empty()) q += "&amp;plan=" + PlanLabel(f.plan);
  return q;
}

// The three presets keep the station and plan and change only the days. The preset matching the
// current window is marked with both a class and aria-current.
std::string DashboardPages::FilterBar(const std::string& path) const {
  const int64_t today = Today();
  std::string out = "<form class=\"filters\" method=\"get\" action=\"" + path +
                    "\" aria-label=\"filter\"><span class=\"presets\">";
  for (const auto& [label, days] :
       std::vector<std::pair<const char*, int64_t>>{{"today", 1}, {"7 days", 7}, {"30 days", 30}}) {
    ResultsFilter preset = filter_;
    preset.until_day = today;
    preset.since_day = today - (days - 1);
    const bool current =
        filter_.until_day == preset.until_day && filter_.since_day == preset.since_day;
    // Preset links go through FilterQuery, so they carry the same escaping as every other filter
    // link.
    out += "<a href=\"" + path + "?" + FilterQuery(preset) + "\"" +
           (current ? " aria-current=\"true\" class=\"current\"" : "") + ">" + label + "</a>";
  }
  out += "</span><label>since <input type=\"date\" name=\"since\" value=\"" +
         DayText(filter_.since_day) +
         "\"></label><label>until <input type=\"date\" "
         "name=\"until\" value=\"" +
         DayText(filter_.until_day) +
         "\"></label><label>station <input name=\"station\" list=\"station-names\" value=\"" +
         XmlEscape(filter_.station) + "\" placeholder=\"all\" size=\"14\"></label>";
  out += "<datalist id=\"station-names\">";
  // Station names feed a datalist, so the box suggests them but still accepts any text.
  if (settings_.names) {
    for (const std::string& name : settings_.names->Names()) {
      out += "<option value=\"" + XmlEscape(name) + "\">";
    }
  }
  out += "</datalist><label>plan <select name=\"plan\">";
  // The empty value means both plans. The option whose text equals the current plan's label is
  // selected.
  for (const char* plan : {"", "calibration", "final"}) {
    out += std::string("<option value=\"") + plan + "\"" +
           (PlanLabel(filter_.plan) == plan ? " selected" : "") + ">" + (*plan ? plan : "both") +
           "</option>";
  }
  out += "</select></label><button>Show</button> <span class=\"muted\">days of " +
         XmlEscape(zone_.name) + "</span></form>";
  return out;
}

// With runs in the window, html stays empty and the page renders normally. Otherwise html explains
// the empty window. When a run exists at any earlier time up to until_day, html also links to the
// kDashboardDays days ending on that run's day. It returns false only when the query fails.
bool DashboardPages::EmptyWindow(const std::string& path, int64_t runs, std::string* html) {
  html->clear();
  if (runs > 0) return true;
  bool found = false;
  int64_t latest = 0;
  ResultsFilter anywhere = filter_;
  anywhere.since_day = 0;
  if (!queries_->LatestRunTime(anywhere, &found, &latest)) return false;
  *html = "<p id=\"empty-window\" class=\"note\">No runs between " + DayText(filter_.since_day) +
          " and " + DayText(filter_.until_day);
  if (found) {
    ResultsFilter there = filter_;
    there.until_day = zone_.Day(latest);
    there.since_day = there.until_day - (kDashboardDays - 1);
    *html += "; the latest run is " + zone_.TimeText(latest) + " (<a href=\"" + path + "?" +
             FilterQuery(there) + "\">the " + std::to_string(kDashboardDays) +
             " days up to it</a>).</p>";
  } else {
    *html += "; there is no run yet.</p>";
  }
  return true;
}

// Uses nav_filter_, so nav links carry a filter only when the reader gave one.
std::string DashboardPages::Page(const std::string& title, const std::string& body,
                                 int refresh_s) const {
  return provar::testserver::Page(title, body, refresh_s, "", nav_filter_);
}

HttpAnswer DashboardPages::Get(const std::string& path,
                               const std::map<std::string, std::string>& query, bool* failed) {
  HttpAnswer answer;
  // Paths under /api/ answer in JSON and route by the part after /api, so /api/failures serves the
  // same data as /failures.
  bool json = path.rfind("/api/", 0) == 0;
  *failed = false;
  // Every parameter is a UTF-8 text without NUL: anything else is refused, never passed on.
  bool valid = IsUtf8(path) && path.find('\0') == std::string::npos;
  // valid stays false once any key or value fails. A value longer than kLongestParameter bytes
  // fails too.
  for (const auto& [key, value] : query) {
    valid = valid && IsUtf8(key) && IsUtf8(value) && key.find('\0') == std::string::npos &&
            value.find('\0') == std::string::npos && value.size() <= kLongestParameter;
  }
  // The reason given for invalid input; ReadFilter overwrites it with its own reason when it
  // refuses something.
  std::string why = "parameters are UTF-8 texts without NUL";
  // The zone is read before parsing because ReadFilter's default window starts from today in that
  // zone. Invalid input skips this read.
  if (valid && !queries_->Zone(&zone_)) {
    error_ = queries_->error();
    *failed = true;
    answer.status = 500;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "cannot read the results now; the server's log says why\n";
    return answer;
  }
  if (!valid || !ReadFilter(query, &why)) {
    // Built as JSON first, so the API gets an error object. HTML pages get the reason as plain
    // text instead; both answer with status 400.
    answer = Json(JsonWriter().BeginObject().Text("error", why).EndObject().str());
    if (!json) {
      answer.content_type = "text/plain; charset=utf-8";
      answer.body = why + "\n";
    }
    answer.status = 400;
    return answer;
  }
  // nav_filter_ is set only when the reader gave a filter parameter, so default pages keep plain
  // links. The loop writes the same text each time a key is found.
  nav_filter_.clear();
  for (const char* key : {"since", "until", "station", "plan"}) {
    if (query.count(key) > 0) nav_filter_ = FilterQuery(filter_);
  }
  // Strips the four characters "/api" but keeps the slash, so /api/live becomes /live.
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
  } else if (route == "/live") {
    ok = Live(&answer, json);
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
    // The half-built answer is dropped whole, so no partial page or JSON reaches the reader.
    answer = HttpAnswer{};
    answer.status = 500;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "cannot read the results now; the server's log says why\n";
  }
  return answer;
}

// Reads yield rows, failure rows and the latest runs in the window. It folds the yield into
// per-day, per-station-and-plan and total sums, then renders CSV (per station only), JSON, or
// HTML.
bool DashboardPages::Overview(HttpAnswer* answer, bool json) {
  const int64_t today = Today();
  const ResultsFilter& window = filter_;
  // The window ends at the start of the day after until_day, so until_day counts as a whole day.
  const int64_t until_ms = zone_.DayStart(window.until_day + 1);
  std::vector<YieldRow> yield;
  std::vector<FailureRow> failures;
  std::vector<RunView> runs;
  if (!queries_->Yield(window, &yield) || !queries_->Failures(window, &failures) ||
      !queries_->LatestRuns(zone_.DayStart(window.since_day), until_ms, window, "", 0, kTodayRuns,
                            &runs)) {
    return false;
  }
  // stable_sort keeps the query's own order among rows with equal units.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const FailureRow& a, const FailureRow& b) { return a.units > b.units; });
  // Per day (every station together) and per station and plan, over the window.
  std::map<int64_t, YieldRow> by_day;
  std::map<std::pair<std::string, std::string>, YieldRow> by_station;
  YieldRow total, today_row;
  for (const YieldRow& y : yield) {
    // Each yield row adds to three sums at once: its day, its station and plan, and the window
    // total. For example, a row of 5 units adds 5 to each of the three.
    for (YieldRow* sum : {&by_day[y.day], &by_station[{y.address, y.plan}], &total}) {
      sum->units += y.units;
      sum->first_passed += y.first_passed;
      sum->last_passed += y.last_passed;
      sum->runs += y.runs;
      sum->passed_runs += y.passed_runs;
    }
    // Today's runs are counted only when today lies inside the window; otherwise the today figures
    // show 0.
    if (y.day == today) {
      today_row.runs += y.runs;
      today_row.passed_runs += y.passed_runs;
    }
  }
  const StationNames* names = settings_.names;
  if (format_ == "csv") {
    std::string csv =
        "station,address,plan,units,first_passed,first_pass_yield,last_passed,final_yield,runs\n";
    for (const auto& [key, y] : by_station) {
      const std::string name = names ? names->Name(key.first) : "";
      csv += CsvCell(name) + "," + CsvCell(key.first) + "," + PlanLabel(key.second) +
             Printf(",%lld,%lld,%.4f,%lld,%.4f,%lld\n", static_cast<long long>(y.units),
                    static_cast<long long>(y.first_passed), Ratio(y.first_passed, y.units) / 100,
                    static_cast<long long>(y.last_passed), Ratio(y.last_passed, y.units) / 100,
                    static_cast<long long>(y.runs));
    }
    *answer = Csv(csv);
    return true;
  }
  if (json) {
    JsonWriter j;
    j.BeginObject()
        .Text("today", DayText(today))
        .Text("time_zone", zone_.name)
        .Text("since", DayText(window.since_day))
        .Text("until", DayText(window.until_day))
        .Int("units", total.units)
        .Int("first_passed", total.first_passed)
        .Int("last_passed", total.last_passed)
        .Real("first_pass_yield", Ratio(total.first_passed, total.units) / 100)
        .Real("final_yield", Ratio(total.last_passed, total.units) / 100)
        .Int("runs", total.runs)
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
      std::string name = names ? names->Name(key.first) : "";
      j.BeginObject()
          .Text("station", name.empty() ? key.first : name)
          .Text("address", key.first)
          .Text("plan", PlanLabel(key.second))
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
          .Int("units", failures[i].units)
          .Int("count", failures[i].count)
          .Real("share", failures[i].share)
          .EndObject();
    }
    j.EndArray().BeginArray("latest_runs");
    for (const RunView& r : runs) RunJson(&j, r, zone_, names);
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }

  const std::string span = DayText(window.since_day) + " to " + DayText(window.until_day);
  std::string body;
  // EmptyWindow adds its note only for a window without runs, and puts it before the figures.
  if (!EmptyWindow("/", total.runs, &body)) return false;
  body +=
      "<div class=\"figures\">" +
      Figure("first-pass-yield", Percent(total.first_passed, total.units),
             "first-pass yield, " + span) +
      Figure("final-yield", Percent(total.last_passed, total.units), "final yield, " + span) +
      Figure("units", std::to_string(total.units), "units tested") +
      Figure("runs", std::to_string(total.runs), "runs") +
      Figure("runs-today", std::to_string(today_row.runs), "runs today (" + DayText(today) + ")") +
      Figure("passed-today", std::to_string(today_row.passed_runs), "passed today") + "</div>";
  // Per station and plan, the numbers written out.
  body +=
      "<h2>Per station and plan</h2><div class=\"scroll\"><table id=\"per-station\"><tr>"
      "<th>station</th><th>plan</th><th>units</th><th>first-pass yield</th><th>final yield</th>"
      "<th>runs</th></tr>";
  for (const auto& [key, y] : by_station) {
    ResultsFilter one = filter_;
    one.station = key.first;
    one.plan = key.second;
    // Each station links to the overview filtered to that station and plan.
    body += "<tr><td><a href=\"/?" + FilterQuery(one) + "\">" +
            XmlEscape(StationLabel(names, key.first)) + "</a></td><td>" +
            XmlEscape(PlanLabel(key.second)) + "</td><td class=\"n\">" + std::to_string(y.units) +
            "</td><td class=\"n\">" + Percent(y.first_passed, y.units) + "</td><td class=\"n\">" +
            Percent(y.last_passed, y.units) + "</td><td class=\"n\">" + std::to_string(y.runs) +
            "</td></tr>";
  }
  body +=
      "</table></div><p><a href=\"/?" + FilterQuery(filter_) + "&amp;format=csv\">as CSV</a></p>";
  std::vector<std::string> day_labels;
  BarSeries fpy{"first-pass yield", "#1f6fa8", {}}, fy{"final yield", "#1e7d3c", {}};
  std::string day_table =
      "<details><summary>Yield per day as a table</summary><div class=\"scroll\"><table "
      "id=\"per-day\"><tr><th>day</th><th>units</th><th>first-pass yield</th><th>final "
      "yield</th><th>runs</th></tr>";
  for (const auto& [day, y] : by_day) {
    // substr(5) keeps the MM-DD of the YYYY-MM-DD day as the bar label.
    day_labels.push_back(DayText(day).substr(5));
    fpy.values.push_back(Ratio(y.first_passed, y.units));
    fy.values.push_back(Ratio(y.last_passed, y.units));
    day_table += "<tr><td>" + DayText(day) + "</td><td class=\"n\">" + std::to_string(y.units) +
                 "</td><td class=\"n\">" + Percent(y.first_passed, y.units) +
                 "</td><td class=\"n\">" + Percent(y.last_passed, y.units) +
                 "</td><td class=\"n\">" + std::to_string(y.runs) + "</td></tr>";
  }
  day_table += "</table></div></details>";
  std::vector<std::string> station_labels;
  BarSeries sfpy{"first-pass yield", "#1f6fa8", {}}, sfy{"final yield", "#1e7d3c", {}};
  // A station's label is its name when one is set, else its address, followed by the plan.
  for (const auto& [key, y] : by_station) {
    std::string name = names ? names->Name(key.first) : "";
    station_labels.push_back((name.empty() ? key.first : name) + " " + PlanLabel(key.second));
    sfpy.values.push_back(Ratio(y.first_passed, y.units));
    sfy.values.push_back(Ratio(y.last_passed, y.units));
  }
  // Both series are percentages, so the bars scale to 100.
  body += "<div class=\"charts\"><div class=\"chart-box\"><h2>Yield per day</h2>" +
          BarChart("yield-per-day", day_labels, {fpy, fy}, 100, "%") + day_table +
          "</div><div class=\"chart-box\"><h2>Yield per station and plan</h2>" +
          BarChart("yield-per-station", station_labels, {sfpy, sfy}, 100, "%") + "</div></div>";
  body +=
      "<h2>Top failures by units</h2><div class=\"scroll\"><table id=\"top-failures\"><tr>"
      "<th>first failing row</th><th>units</th><th>runs</th><th>share of runs</th></tr>";
  // Lists the top five by units, since failures was sorted by units above.
  for (size_t i = 0; i < failures.size() && i < 5; ++i) {
    body += "<tr><td><a href=\"" + FailingLink(failures[i].name) + "\">" +
            XmlEscape(failures[i].name) + "</a></td><td class=\"n\">" +
            std::to_string(failures[i].units) + "</td><td class=\"n\">" +
            std::to_string(failures[i].count) + "</td><td class=\"n\">" +
            Printf("%.1f %%", 100 * failures[i].share) + "</td></tr>";
  }
  body += "</table></div><h2>Latest runs (at most " + std::to_string(kTodayRuns) + ")</h2>" +
          RunsTable("latest-runs", runs, zone_, names);
  body += "<p class=\"muted\" id=\"updated\">Updated at " + zone_.TimeText(now_ms_()) +
          "; refreshes every 30 s.</p>";
  answer->body = provar::testserver::Page("Line overview", body, 30, FilterBar("/"), nav_filter_);
  return true;
}

// Page 0 leaves the page parameter out, so the first page's link matches the links that Overview
// and Failures write.
std::string DashboardPages::FailingLink(const std::string& name, int64_t page) const {
  // Row names are the station's bytes, read by the Latin-1 rule; a link carries them as UTF-8.
  return "/failures?" + FilterQuery(filter_) + "&amp;row=" + UrlText(Latin1ToUtf8(name)) +
         (page > 0 ? "&amp;page=" + std::to_string(page) : std::string());
}

// Reads one run more than a page holds to learn whether an older page exists, then drops that run.
// For example, page 2 skips 100 runs and asks for 51.
bool DashboardPages::FailingRuns(HttpAnswer* answer, bool json) {
  std::string name;
  // row_ arrives as UTF-8. A text holding a character outside Latin-1 cannot be a stored row name,
  // so the answer is not found.
  if (!Utf8ToLatin1(row_, &name)) {
    *answer = NotFound("No row is named " + row_ + ".", json);
    return true;
  }
  std::vector<RunView> runs;
  if (!queries_->LatestRuns(
          zone_.DayStart(filter_.since_day), zone_.DayStart(filter_.until_day + 1), filter_, name,
          static_cast<int>(page_ * kFailingRunsPerPage), kFailingRunsPerPage + 1, &runs)) {
    return false;
  }
  const bool more = runs.size() > static_cast<size_t>(kFailingRunsPerPage);
  if (more) runs.pop_back();
  const StationNames* names = settings_.names;
  if (format_ == "csv") {
    *answer = Csv(RunsCsv(runs, zone_, names));
    return true;
  }
  if (json) {
    JsonWriter j;
    j.BeginObject()
        .Text("row", name)
        .Text("since", DayText(filter_.since_day))
        .Text("until", DayText(filter_.until_day))
        .Int("page", page_)
        .Bool("more", more)
        .BeginArray("runs");
    for (const RunView& r : runs) RunJson(&j, r, zone_, names);
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }
  std::string body = "<p>Runs whose first failing row was " + XmlEscape(name) +
                     ", newest first; each device links to its run. <a href=\"/failures?" +
                     FilterQuery(filter_) + "\">All failures</a></p>";
  // An empty page still shows the table headers and its paging links.
  if (runs.empty()) body += "<p class=\"muted\">No such run in this window.</p>";
  body += RunsTable("failing-runs", runs, zone_, names) + "<p id=\"pages\">Page " +
          std::to_string(page_ + 1);
  if (page_ > 0) {
    body += " <a rel=\"prev\" href=\"" + FailingLink(name, page_ - 1) + "\">newer</a>";
  }
  if (more) body += " <a rel=\"next\" href=\"" + FailingLink(name, page_ + 1) + "\">older</a>";
  body += " <a href=\"" + FailingLink(name, page_) + "&amp;format=csv\">as CSV</a></p>";
  answer->body = provar::testserver::Page("First failed at " + Latin1ToUtf8(name), body, 0,
                                          FilterBar("/failures"), nav_filter_);
  return true;
}

// Without a row parameter, shows the Pareto of first failing rows: the top kParetoBars by units,
// each with its latest kRunsPerBar runs, and a breakdown by station.
bool DashboardPages::Failures(HttpAnswer* answer, bool json) {
  if (!row_.empty()) return FailingRuns(answer, json);
  const ResultsFilter& window = filter_;
  std::vector<FailureRow> failures;
  std::vector<StationFailureRow> by_station;
  if (!queries_->Failures(window, &failures) || !queries_->FailuresByStation(window, &by_station)) {
    return false;
  }
  std::stable_sort(failures.begin(), failures.end(),
                   [](const FailureRow& a, const FailureRow& b) { return a.units > b.units; });
  // Cut before reading runs, so one request makes at most kParetoBars further run queries.
  if (failures.size() > static_cast<size_t>(kParetoBars)) failures.resize(kParetoBars);
  const int64_t since_ms = zone_.DayStart(window.since_day);
  const int64_t until_ms = zone_.DayStart(window.until_day + 1);
  // behind[i] holds the runs of failures[i]; the two vectors share an index.
  std::vector<std::vector<RunView>> behind(failures.size());
  for (size_t i = 0; i < failures.size(); ++i) {
    if (!queries_->LatestRuns(since_ms, until_ms, window, failures[i].name, 0, kRunsPerBar,
                              &behind[i])) {
      return false;
    }
  }
  const StationNames* names = settings_.names;
  // CSV wins when both apply, so /api/failures?format=csv also gives CSV. The CSV leaves out the
  // runs and the station breakdown.
  if (json || format_ == "csv") {
    if (format_ == "csv") {
      std::string csv = "first_failing_row,units,unit_share,runs,share\n";
      for (const FailureRow& f : failures) {
        csv += CsvCell(f.name) + Printf(",%lld,%.4f,%lld,%.4f\n", static_cast<long long>(f.units),
                                        f.unit_share, static_cast<long long>(f.count), f.share);
      }
      answer->content_type = "text/csv; charset=utf-8";
      answer->body = csv;
      return true;
    }
    JsonWriter j;
    j.BeginObject()
        .Text("since", DayText(window.since_day))
        .Text("until", DayText(window.until_day))
        .BeginArray("pareto");
    for (size_t i = 0; i < failures.size(); ++i) {
      j.BeginObject()
          .Text("row", failures[i].name)
          .Int("units", failures[i].units)
          .Real("unit_share", failures[i].unit_share)
          .Int("count", failures[i].count)
          .Real("share", failures[i].share)
          .BeginArray("latest_runs");
      for (const RunView& r : behind[i]) RunJson(&j, r, zone_, names);
      j.EndArray().EndObject();
    }
    j.EndArray().BeginArray("by_station");
    for (const StationFailureRow& f : by_station) {
      std::string name = names ? names->Name(f.address) : "";
      j.BeginObject()
          .Text("row", f.name)
          .Text("station", name.empty() ? f.address : name)
          .Text("address", f.address)
          .Text("plan", PlanLabel(f.plan))
          .Int("units", f.units)
          .Int("runs", f.runs)
          .EndObject();
    }
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }
  // all_runs sums only the kept rows, so zero means no failing run in the window. The total runs
  // then decide whether the window is empty or just free of failures.
  int64_t all_runs = 0;
  for (const FailureRow& f : failures) all_runs += f.count;
  std::string body;
  if (all_runs == 0) {
    std::vector<YieldRow> yield;
    if (!queries_->Yield(window, &yield)) return false;
    int64_t runs = 0;
    for (const YieldRow& y : yield) runs += y.runs;
    if (!EmptyWindow("/failures", runs, &body)) return false;
  }
  // labels, counts and links stay aligned by index with failures for ParetoChart.
  std::vector<std::string> labels, links;
  std::vector<int64_t> counts;
  std::string table =
      "<div class=\"scroll\"><table id=\"pareto\"><tr><th>#</th><th>first failing row</th>"
      "<th>units</th><th>share of units</th><th>runs</th></tr>";
  std::string sections;
  for (size_t i = 0; i < failures.size(); ++i) {
    const std::string anchor = "row-" + std::to_string(i + 1);
    labels.push_back(failures[i].name);
    counts.push_back(failures[i].units);
    links.push_back("#" + anchor);
    // The number leads to the latest runs below, the name to every run behind the row.
    table += "<tr><td><a href=\"#" + anchor + "\">" + std::to_string(i + 1) +
             "</a></td><td><a href=\"" + FailingLink(failures[i].name) + "\">" +
             XmlEscape(failures[i].name) + "</a></td><td class=\"n\">" +
             std::to_string(failures[i].units) + "</td><td class=\"n\">" +
             Printf("%.1f %%", 100 * failures[i].unit_share) + "</td><td class=\"n\">" +
             std::to_string(failures[i].count) + "</td></tr>";
    // Each section is anchored row-N, the target of both the Pareto bars and the table's # column.
    sections += "<h2 id=\"" + anchor + "\">" + std::to_string(i + 1) + ". " +
                XmlEscape(failures[i].name) + " (" + std::to_string(failures[i].units) +
                " units, " + std::to_string(failures[i].count) + " runs; latest " +
                std::to_string(kRunsPerBar) + " runs)</h2>" +
                RunsTable("runs-" + anchor, behind[i], zone_, names);
  }
  std::string stations =
      "<h2>By station</h2><div class=\"scroll\"><table id=\"by-station\"><tr><th>first failing "
      "row</th><th>station</th><th>plan</th><th>units</th><th>runs</th></tr>";
  for (const StationFailureRow& f : by_station) {
    stations += "<tr><td>" + XmlEscape(f.name) + "</td><td>" +
                XmlEscape(StationLabel(names, f.address)) + "</td><td>" +
                XmlEscape(PlanLabel(f.plan)) + "</td><td class=\"n\">" + std::to_string(f.units) +
                "</td><td class=\"n\">" + std::to_string(f.runs) + "</td></tr>";
  }
  stations += "</table></div>";
  // The Pareto table's closing tags are added here, after the loop has filled its rows.
  body += ParetoChart("pareto-chart", labels, counts, links) + table +
          "</table></div><p><a href=\"/failures?" + FilterQuery(filter_) +
          "&amp;format=csv\">as CSV</a></p>" + stations + sections;
  answer->body = provar::testserver::Page(
      "Failures by units, " + DayText(window.since_day) + " to " + DayText(window.until_day), body,
      0, FilterBar("/failures"), nav_filter_);
  return true;
}

// Whitespace is dropped first, so "520 010 417" finds serial 520010417.
bool DashboardPages::Search(const std::string& text, HttpAnswer* answer) {
  std::string q;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) q += c;
  }
  uint64_t serial = 0;
  // digits decides between serial and MAC below. An empty query is not digits and falls through to
  // the help text.
  bool digits = !q.empty() && std::all_of(q.begin(), q.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
  // Twelve decimal digits are read as a MAC instead, since a MAC written without separators can be
  // all digits; such a text goes on to the MAC lookup.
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

// Parses the serial from the path and loads everything recorded for it. It renders CSV (runs
// only), JSON, or an HTML page of identity, runs and calibrations.
bool DashboardPages::Device(const std::string& serial_text, HttpAnswer* answer, bool json) {
  uint64_t serial = 0;
  if (!ParseUnsigned(serial_text, 10, &serial)) {
    *answer = NotFound("No such device: " + serial_text, json);
    return true;
  }
  DeviceView d;
  if (!queries_->Device(serial, &d)) return false;
  // An unparsable serial and a serial with nothing recorded both answer 404.
  if (d.Empty()) {
    *answer = NotFound("Nothing is recorded for device " + std::to_string(serial) + ".", json);
    return true;
  }
  if (format_ == "csv") {
    *answer = Csv(RunsCsv(d.runs, zone_, settings_.names));
    return true;
  }
  if (json) {
    JsonWriter j;
    j.BeginObject().Int("serial", static_cast<int64_t>(serial));
    if (d.serial_allocated) {
      j.BeginObject("serial_allocation")
          .Text("station", d.serial_station)
          .Text("time", zone_.TimeText(d.serial_time_ms))
          .EndObject();
    }
    j.BeginArray("macs");
    for (const MacView& m : d.macs) {
      j.BeginObject()
          .Text("mac", MacText(m.mac))
          .Text("time", zone_.TimeText(m.time_ms))
          .EndObject();
    }
    j.EndArray().BeginArray("runs");
    for (const RunView& r : d.runs) RunJson(&j, r, zone_, settings_.names);
    j.EndArray().BeginArray("calibrations");
    for (const CalibrationView& c : d.calibrations) {
      j.BeginObject()
          .Text("time", zone_.TimeText(c.time_ms))
          .Text("station", StationLabel(settings_.names, c.address))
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
        // outside is reported only for a judged value, so a value that is not judged never shows
        // as outside.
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
  // A default serial gathers many devices, so the note warns that its runs belong to different
  // units.
  if (IsDefaultSerial(serial)) {
    body += "<p id=\"default-serial\" class=\"muted\">" + std::to_string(serial) +
            " is a default serial: its runs are of devices that were never serialized, each "
            "counted as a unit of its own.</p>";
  }
  body += "<h2>Identity</h2><div class=\"scroll\"><table id=\"identity\"><tr><th>serial</th><td>" +
          std::to_string(serial) + "</td></tr><tr><th>serial handed out</th><td>" +
          (d.serial_allocated
               ? zone_.TimeText(d.serial_time_ms) + " to station " + XmlEscape(d.serial_station)
               : std::string("<span class=\"muted\">not by this "
                             "server</span>")) +
          "</td></tr>";
  for (const MacView& m : d.macs) {
    body +=
        "<tr><th>MAC</th><td>" + MacText(m.mac) + " (" + zone_.TimeText(m.time_ms) + ")</td></tr>";
  }
  body += "</table></div><h2>Runs</h2>";
  if (d.runs.empty()) body += "<p class=\"muted\">No runs recorded.</p>";
  const StationNames* names = settings_.names;
  // A summary of every run, each line leading to the run below.
  if (!d.runs.empty()) {
    body += "<div class=\"scroll\"><table id=\"run-summary\"><tr><th>time (" +
            XmlEscape(zone_.name) +
            ")</th><th>station</th><th>plan</th><th>attempt</th><th>outcome</th><th>first "
            "failing row</th></tr>";
    for (const RunView& r : d.runs) {
      body += "<tr><td><a href=\"#run-" + std::to_string(r.id) + "\">" + zone_.TimeText(r.time_ms) +
              "</a></td><td>" + XmlEscape(StationLabel(names, r.address)) + "</td><td>" +
              XmlEscape(PlanLabel(r.plan)) + "</td><td class=\"n\">" + std::to_string(r.attempt) +
              "</td><td>" + Outcome(r) + "</td><td>" + XmlEscape(r.failed_name) + "</td></tr>";
    }
    body += "</table></div><p><a href=\"/devices/" + std::to_string(serial) +
            "?format=csv\">as CSV</a></p>";
  }
  // index numbers the row tables 1, 2, ... in page order, apart from the run ids used in the
  // anchors.
  int index = 0;
  for (const RunView& r : d.runs) {
    ++index;
    // Passing runs stay folded: the failing ones are what a reader looks for.
    body += std::string("<details class=\"run\" id=\"run-") + std::to_string(r.id) + "\"" +
            (r.passed ? "" : " open") + "><summary>" + zone_.TimeText(r.time_ms) + " &middot; " +
            XmlEscape(StationLabel(names, r.address)) + " &middot; " +
            XmlEscape(PlanLabel(r.plan)) + " &middot; attempt " + std::to_string(r.attempt) +
            " &middot; " + Outcome(r) +
            "</summary><div class=\"scroll\"><table class=\"run-rows\" id=\"run-rows-" +
            std::to_string(index) + "\"><tr><th>row</th><th>status</th><th>details</th></tr>";
    bool seen_failure = false;
    for (const UploadRow& row : r.rows) {
      // Only the first row matching the run's failed name and status is marked; a later repeat of
      // that row and status stays plain.
      bool first_failing =
          !seen_failure && !r.passed && row.name == r.failed_name && row.status == r.failed_status;
      seen_failure = seen_failure || first_failing;
      // The status becomes the cell's class too, which is how kStyle colours it.
      body += std::string("<tr") + (first_failing ? " class=\"failing\"" : "") + "><td>" +
              XmlEscape(row.name) + "</td><td class=\"" + XmlEscape(row.status) + "\">" +
              XmlEscape(row.status) + "</td><td>" + XmlEscape(row.details) + "</td></tr>";
    }
    body += "</table></div></details>";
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
        "<div class=\"scroll\"><table "
        "id=\"calibration-history\"><tr><th>calibrated</th><th>station</th>"
        "<th>meter</th><th>meter serial</th></tr>";
    for (const CalibrationView& c : d.calibrations) {
      body += "<tr><td>" + zone_.TimeText(c.time_ms) + "</td><td>" +
              XmlEscape(StationLabel(names, c.address)) + "</td><td>" + XmlEscape(c.meter_name) +
              "</td><td>" + XmlEscape(c.meter_serial) + "</td></tr>";
    }
    body +=
        "</table></div><h2>Constants</h2><div class=\"scroll\"><table "
        "id=\"constants\"><tr><th>constant</th><th>window</th>";
    // Columns start at first: with 9 calibrations and 6 columns, indexes 3 to 8 are shown, oldest
    // on the left.
    for (size_t k = first; k < d.calibrations.size(); ++k) {
      // The first 16 characters of the time keep the column header short.
      body += "<th>" + zone_.TimeText(d.calibrations[k].time_ms).substr(0, 16) + "</th>";
    }
    body += "</tr>";
    for (const ConstantWindow& w : ConstantWindows()) {
      body += "<tr><td>" + XmlEscape(w.name) + "</td><td>" + Printf("%.6g … %.6g", w.low, w.high) +
              "</td>";
      for (size_t k = first; k < d.calibrations.size(); ++k) {
        const auto& values = d.calibrations[k].constants;
        // Matched by position, so a calibration lacking this constant shows "-" in its column.
        auto v = std::find_if(values.begin(), values.end(),
                              [&](const ConstantValue& c) { return c.position == w.position; });
        // A text that is no number is shown as sent, and judged out of window.
        std::string shown;
        if (v != values.end()) {
          // A text that is no number is cut to 80 bytes before escaping.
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
    body += "</table></div>";
  }
  answer->body =
      provar::testserver::Page("Device " + std::to_string(serial), body, 0, "", nav_filter_);
  return true;
}

// Reads the statistics over the filter, sorts them, and renders CSV, JSON or HTML. Series and
// charts come from the shared CalibrationCharts when the settings give one, else from a local one
// drawn fresh for this request.
bool DashboardPages::Calibration(HttpAnswer* answer, bool json) {
  std::vector<ConstantStats> stats;
  if (!queries_->Statistics(filter_, &stats)) return false;
  // The least capable first, or the one whose values came closest to its window's ends; a
  // constant without a Cpk (too few values) or without values last.
  const bool by_room = sort_ == "room";
  std::stable_sort(stats.begin(), stats.end(), [&](const ConstantStats& a, const ConstantStats& b) {
    if (by_room) {
      const bool a_values = a.count > 0, b_values = b.count > 0;
      if (a_values != b_values) return a_values;
      // Constants with values come first, the smaller WindowRoom first. Two constants without
      // values compare equal, so they keep their order.
      return a_values && WindowRoom(a) < WindowRoom(b);
    }
    if (a.has_cpk != b.has_cpk) return a.has_cpk;
    // Constants with a Cpk come first, the lowest Cpk first. Two without a Cpk compare equal and
    // keep their order.
    return a.has_cpk && a.cpk < b.cpk;
  });
  if (format_ == "csv") {
    std::string csv =
        "constant,count,mean,sigma,min,max,window_low,window_high,room,cpk,outside,not_numbers\n";
    for (const ConstantStats& s : stats) {
      csv += CsvCell(s.name) + Printf(",%lld,", static_cast<long long>(s.count)) +
             (s.count > 0 ? Printf("%.9g,%.6g,%.9g,%.9g", s.mean, s.sigma, s.min, s.max)
                          : std::string(",,,")) +
             Printf(",%.9g,%.9g,", s.low, s.high) +
             (s.count > 0 ? Printf("%.4f", WindowRoom(s)) : std::string()) + "," +
             (s.has_cpk ? Printf("%.4f", s.cpk) : std::string()) +
             Printf(",%lld,%lld\n", static_cast<long long>(s.outside),
                    static_cast<long long>(s.not_numbers));
    }
    *answer = Csv(csv);
    return true;
  }
  // Used only when no shared cache is set. It is destroyed when the request ends, so such requests
  // draw every chart anew.
  CalibrationCharts drawn_now;
  CalibrationCharts* charts =
      settings_.calibration_charts ? settings_.calibration_charts : &drawn_now;
  // Refresh runs before both JSON and HTML because both read the series.
  if (!charts->Refresh(queries_, zone_)) return false;
  if (json) {
    JsonWriter j;
    j.BeginObject().BeginArray("constants");
    for (const ConstantWindow& w : ConstantWindows()) {
      // Statistics are found by position, so a constant missing from them still appears, with
      // count 0.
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
        if (s->count > 0) j.Real("room", WindowRoom(*s));
        if (s->has_cpk) j.Real("cpk", s->cpk);
      }
      j.BeginArray("latest");
      for (const SeriesPoint& p : charts->Series(w.position)) {
        j.BeginObject()
            .Text("time", zone_.TimeText(p.time_ms))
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
      std::to_string(kCalibrationSeriesPoints) +
      " units; the statistics take all of them. Red lines: the station's tolerance window. "
      "Cpk below 1.33 is marked amber, below 1.0 red; room in window is what the extreme value "
      "left to the nearer end, as a share of the window's width.</p>";
  // The CSV link keeps the current sort, and the other link switches to the other sort.
  const std::string sorted = "/calibration?" + FilterQuery(filter_) + "&amp;sort=";
  body += std::string("<p id=\"sort\"><a href=\"") + sorted + (by_room ? "room" : "cpk") +
          "&amp;format=csv\">as CSV</a>. Sorted by " +
          (by_room ? "room in window (<a href=\"" + sorted + "cpk\">sort by Cpk</a>)"
                   : "Cpk (<a href=\"" + sorted + "room\">sort by room in window</a>)") +
          "</p><div class=\"scroll\"><table id=\"constant-stats\"><tr><th>constant</th>"
          "<th>count</th><th>mean</th><th>sigma</th><th>min</th><th>max</th><th>window</th>"
          "<th>room in window</th><th>Cpk</th><th>outside window</th><th>no number</th></tr>";
  for (const ConstantStats& s : stats) {
    std::string cpk = "<td class=\"n\">-</td>";
    if (s.has_cpk) {
      // The grade in words too: a colour alone says nothing to a screen reader.
      const CpkGrade grade = GradeCpk(s.cpk);
      const std::string value = Printf("%.2f", s.cpk);
      cpk = grade == CpkGrade::kIncapable ? "<td class=\"n cpk-red\">" + value + " (below 1.0)</td>"
            : grade == CpkGrade::kMarginal
                ? "<td class=\"n cpk-amber\">" + value + " (below 1.33)</td>"
                : "<td class=\"n\">" + value + "</td>";
    }
    // Each name links to its charts below through the anchor c<position>.
    body += "<tr><td><a href=\"#c" + std::to_string(s.position) + "\">" + XmlEscape(s.name) +
            "</a></td><td>" + std::to_string(s.count) + "</td><td>" + Printf("%.6g", s.mean) +
            "</td><td>" + Printf("%.4g", s.sigma) + "</td><td>" + Printf("%.6g", s.min) +
            "</td><td>" + Printf("%.6g", s.max) + "</td><td>" +
            Printf("%.6g … %.6g", s.low, s.high) + "</td><td class=\"n\">" +
            (s.count > 0 ? Printf("%.1f %%", 100 * WindowRoom(s)) : std::string("-")) + "</td>" +
            cpk + "<td" + (s.outside > 0 ? " class=\"out\"" : "") + ">" +
            std::to_string(s.outside) + "</td><td>" + std::to_string(s.not_numbers) + "</td></tr>";
  }
  body += "</table></div>";
  for (const ConstantWindow& w : ConstantWindows()) {
    // Appended piece by piece: the charts are most of the page, copied once.
    body.append("<h2 id=\"c" + std::to_string(w.position) + "\">" + XmlEscape(w.name) +
                "</h2><div class=\"charts\">")
        .append(charts->Charts(w))
        .append("</div>");
  }
  answer->body = provar::testserver::Page("Calibration constants", body, 0,
                                          FilterBar("/calibration"), nav_filter_);
  return true;
}

// Shows station activity, the devices given a serial but not yet uploaded, and the latest results.
// The page reloads every kLiveRefreshS seconds.
bool DashboardPages::Live(HttpAnswer* answer, bool json) {
  const int64_t now = now_ms_();
  const int64_t abandoned = settings_.abandoned_after_ms;
  LiveView live;
  std::vector<RunView> runs;
  // Devices are read back to the abandon time plus kAbandonedShownMs. With a 2 h abandon time, a
  // device handed out 20 h ago still shows, marked abandoned.
  if (!queries_->Live(filter_, now - abandoned - kAbandonedShownMs, &live) ||
      !queries_->LatestRuns(0, std::numeric_limits<int64_t>::max(), filter_, "", 0, kLiveResults,
                            &runs)) {
    return false;
  }
  const StationNames* names = settings_.names;
  // A negative time means the event never happened; JSON writes it as empty text.
  auto time_or_none = [&](int64_t ms) { return ms < 0 ? std::string() : zone_.TimeText(ms); };
  if (json) {
    JsonWriter j;
    j.BeginObject().Text("updated", zone_.TimeText(now)).BeginArray("stations");
    for (const StationActivity& a : live.stations) {
      std::string name = names ? names->Name(a.address) : "";
      j.BeginObject()
          .Text("station", name.empty() ? a.address : name)
          .Text("address", a.address)
          .Text("logged_in", time_or_none(a.login_ms))
          .Text("serial_handed_out", time_or_none(a.serial_ms))
          .Int("serial", static_cast<int64_t>(a.serial))
          .Text("upload_arrived", time_or_none(a.upload_ms))
          .Int("upload_device", static_cast<int64_t>(a.upload_device))
          .Text("upload_plan", PlanLabel(a.upload_plan))
          .EndObject();
    }
    j.EndArray().BeginArray("in_progress");
    for (const DeviceInProgress& d : live.in_progress) {
      std::string name = names ? names->Name(d.address) : "";
      j.BeginObject()
          .Int("serial", static_cast<int64_t>(d.serial))
          .Text("station", name.empty() ? d.address : name)
          .Text("address", d.address)
          .Text("handed_out", zone_.TimeText(d.allocated_ms))
          .Int("age_s", (now - d.allocated_ms) / 1000)
          .Bool("abandoned", now - d.allocated_ms >= abandoned)
          .EndObject();
    }
    j.EndArray().BeginArray("latest_runs");
    for (const RunView& r : runs) RunJson(&j, r, zone_, names);
    j.EndArray().EndObject();
    *answer = Json(j.str());
    return true;
  }
  auto when = [&](int64_t ms) {
    return ms < 0
               ? std::string("<span class=\"muted\">-</span>")
               : zone_.TimeText(ms) + " <span class=\"muted\">(" + Age(now - ms) + " ago)</span>";
  };
  std::string body =
      "<h2>Stations</h2><div class=\"scroll\"><table id=\"live-stations\"><tr><th>station</th>"
      "<th>logged in</th><th>serial handed out</th><th>upload arrived</th></tr>";
  for (const StationActivity& a : live.stations) {
    body += "<tr><td>" + XmlEscape(StationLabel(names, a.address)) + "</td><td>" +
            when(a.login_ms) + "</td><td>" + when(a.serial_ms) +
            (a.serial_ms < 0 ? "" : " " + DeviceLink(a.serial)) + "</td><td>" + when(a.upload_ms) +
            (a.upload_ms < 0
                 ? ""
                 : " " + XmlEscape(PlanLabel(a.upload_plan)) + " " + DeviceLink(a.upload_device)) +
            "</td></tr>";
  }
  if (live.stations.empty()) {
    body += "<tr><td colspan=\"4\" class=\"muted\">No station has logged in lately.</td></tr>";
  }
  body +=
      "</table></div><h2>Devices in progress</h2><p class=\"muted\">A serial handed out that no "
      "upload names yet; abandoned after " +
      Age(abandoned) +
      ".</p><div class=\"scroll\"><table id=\"in-progress\"><tr><th>serial</th><th>station</th>"
      "<th>serial handed out</th><th>age</th><th>state</th></tr>";
  for (const DeviceInProgress& d : live.in_progress) {
    // A device counts as abandoned once its age reaches abandoned_after_ms exactly; 1 ms less is
    // still in progress.
    const bool given_up = now - d.allocated_ms >= abandoned;
    body += "<tr" + std::string(given_up ? " class=\"abandoned\"" : "") + "><td>" +
            DeviceLink(d.serial) + "</td><td>" + XmlEscape(StationLabel(names, d.address)) +
            "</td><td>" + zone_.TimeText(d.allocated_ms) + "</td><td class=\"n\">" +
            Age(now - d.allocated_ms) + "</td><td>" + (given_up ? "abandoned" : "in progress") +
            "</td></tr>";
  }
  if (live.in_progress.empty()) {
    body += "<tr><td colspan=\"5\" class=\"muted\">None.</td></tr>";
  }
  body += "</table></div><h2>Latest results</h2>" + RunsTable("live-results", runs, zone_, names);
  body += "<p class=\"muted\" id=\"updated\">Updated at " + zone_.TimeText(now) +
          "; refreshes every " + std::to_string(kLiveRefreshS) + " s.</p>";
  answer->body = provar::testserver::Page("Live line", body, kLiveRefreshS, "", nav_filter_);
  return true;
}

bool DashboardPages::Report(const std::map<std::string, std::string>& query, HttpAnswer* answer) {
  // The report covers every day unless told otherwise, as `provar-server report` does.
  ResultsFilter filter = filter_;
  // Only a missing parameter widens the window; a since or until the reader gave keeps what
  // ReadFilter parsed.
  if (query.count("since") == 0) filter.since_day = 0;
  // A missing until takes a default ResultsFilter's until_day instead of today.
  if (query.count("until") == 0) filter.until_day = ResultsFilter{}.until_day;
  ResultsReport report;
  if (!BuildReport(queries_, filter, &report)) return false;
  *answer = Json(FormatReport(report, ReportFormat::kJson));
  answer->body.pop_back();  // FormatReport ends its JSON with a line end already
  return true;
}

}  // namespace provar::testserver
