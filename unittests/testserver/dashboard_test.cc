// The dashboard's pages and API over either store with a few runs and calibrations: each page
// answers with the numbers of the store and draws its charts; devices are found by serial and by
// MAC; stored texts are shown as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <tuple>

#include "testserver/dashboard/dashboard_pages.h"
#include "testserver/dashboard/http_dashboard.h"
#include "testserver/protocol/request_line.h"
#include "testserver/results/schema.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

constexpr int64_t kToday = 20434;
constexpr int64_t kNow = kToday * kDayMs + 10 * 3600 * 1000;
const StationConnection kStation{"00001702", "ProvarK4", "0.65", "127.0.0.1:40000"};

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class DashboardTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT(db_);
    store_ = db_.Open();
    ASSERT_TRUE(store_);
    int64_t c = Connect();
    ASSERT_EQ(store_->AllocateSerial(c, kNow, &serial_), StoreResult::kOk);
    ASSERT_EQ(store_->AllocateMac(c, kNow, &mac_), StoreResult::kOk);
    char device[20];
    std::snprintf(device, sizeof device, "%016llx", static_cast<unsigned long long>(serial_));
    Upload(c,
           std::string("test 0x") + device +
               " {Open Morvane : Passed : ;Vmux : Error : VM+ <b>high</b>;DAC Test : Fatal : x}",
           kNow - 2 * kDayMs);
    Upload(Connect(),
           std::string("test 0x") + device + " {Open Morvane : Passed : ;Vmux : Passed : }",
           kNow - 1000);
    Upload(Connect(), "test 0x0000000000000000 {Open Morvane : Fatal : Comm Error: (1010)}",
           kNow - 500);
    std::string cal = std::string("cal 0x") + device + " {";
    for (const ConstantWindow& w : ConstantWindows()) {
      char entry[256];
      std::snprintf(entry, sizeof entry, "%s:%.09f;", w.name.c_str(), w.nominal * 1.001);
      cal += entry;
    }
    Upload(Connect(), cal + "Meter Name: HP;Meter Serial: 7}", kNow - 100);
    std::string error;
    link_ = OpenReadOnlyLink(db_.db(), &error);
    ASSERT_TRUE(link_) << error;
    queries_ = std::make_unique<ResultsQueries>(link_.get());
    pages_ = std::make_unique<DashboardPages>(queries_.get(), [] { return kNow; });
  }
  int64_t Connect() {
    int64_t c = 0;
    EXPECT_EQ(store_->OpenConnection(kStation, kNow, &c), StoreResult::kOk);
    return c;
  }
  void Upload(int64_t connection, const std::string& line, int64_t time_ms) {
    Request request = ParseRequest(line);
    ASSERT_EQ(request.kind, RequestKind::kUpload) << line;
    ASSERT_EQ(store_->RecordUpload(connection, time_ms, request.upload), StoreResult::kOk);
  }
  HttpAnswer Get(const std::string& path, std::map<std::string, std::string> query = {}) {
    bool failed = true;
    HttpAnswer answer = pages_->Get(path, query, &failed);
    EXPECT_FALSE(failed) << path << ": " << answer.body;
    return answer;
  }

  TestDatabase db_{GetParam()};
  std::unique_ptr<ResultStore> store_;
  std::unique_ptr<SqlLink> link_;
  std::unique_ptr<ResultsQueries> queries_;
  std::unique_ptr<DashboardPages> pages_;
  uint64_t serial_ = 0, mac_ = 0;
};

TEST_P(DashboardTest, EveryPageAnswersWithItsChartsAndTheStoresNumbers) {
  struct Case {
    const char* path;
    std::vector<std::string> shows;
    size_t charts;
  } cases[] = {
      // Two units: the serialised one failed first and passed at its retest, the one without
      // serial failed: 0 % first-pass, 50 % final; two runs today, one passed. The station's
      // bars carry their numbers.
      {"/",
       {"id=\"first-pass-yield\">0.0 %<", "id=\"final-yield\">50.0 %<", "id=\"runs-today\">2<",
        "id=\"passed-today\">1<", "<meta http-equiv=\"refresh\"", "fill=\"#222\">50%</text>",
        "fill=\"#222\">0%</text>", "aria-describedby=\"yield-per-station-desc\"",
        "<desc id=\"yield-per-station-desc\">127.0.0.1 calibration: first-pass yield 0%, final "
        "yield 50%</desc>"},
       2},
      // Each bar of the Pareto is one unit.
      {"/failures",
       {"Vmux", "Open Morvane", "50.0 %", "Comm Error: (1010)", "fill=\"#222\">1</text>",
        "<desc id=\"pareto-chart-desc\">Open Morvane: 1; Vmux: 1 (of 2)</desc>"},
       1},
      // Every chart is described in words for a screen reader.
      {"/calibration",
       {"HS 10.0V Center", "DAC1 Offset", "-200 … 200",
        "-desc\">1 value from 33556.5 to 33556.5; window "},
       82},
  };
  for (const Case& c : cases) {
    HttpAnswer page = Get(c.path);
    EXPECT_EQ(page.status, 200) << c.path;
    for (const std::string& text : c.shows) {
      EXPECT_NE(page.body.find(text), std::string::npos) << c.path << " lacks " << text;
    }
    EXPECT_EQ(Count(page.body, "<svg "), c.charts) << c.path;
    EXPECT_EQ(Count(page.body, "<svg "), Count(page.body, "</svg>")) << c.path;
    EXPECT_EQ(Count(page.body, "<svg "), Count(page.body, "<desc id=")) << c.path;
    EXPECT_GE(Count(page.body, "class=\"bar\""), 1u) << c.path;
  }
  HttpAnswer summary = Get("/api/summary");
  EXPECT_EQ(summary.content_type, "application/json");
  EXPECT_NE(summary.body.find("\"units\":2,\"first_passed\":0,\"last_passed\":1"),
            std::string::npos)
      << summary.body;
}

TEST_P(DashboardTest, ADeviceIsFoundBySerialAndByMacAndShowsRunsRowsAndCalibration) {
  const std::string serial = std::to_string(serial_);
  char mac[20];
  std::snprintf(mac, sizeof mac, "%02llX:%02llX:%02llX:%02llX:%02llX:%02llX",
                (unsigned long long)(mac_ >> 40) & 0xFF, (unsigned long long)(mac_ >> 32) & 0xFF,
                (unsigned long long)(mac_ >> 24) & 0xFF, (unsigned long long)(mac_ >> 16) & 0xFF,
                (unsigned long long)(mac_ >> 8) & 0xFF, (unsigned long long)mac_ & 0xFF);
  for (const std::string& q : {serial, std::string(mac), " " + serial + " "}) {
    HttpAnswer found = Get("/devices", {{"q", q}});
    EXPECT_EQ(found.status, 302) << q;
    EXPECT_EQ(found.location, "/devices/" + serial) << q;
  }
  EXPECT_EQ(Get("/devices", {{"q", "0A5DC3FFFFFE"}}).status, 404);
  EXPECT_EQ(Get("/devices/1234").status, 404);
  EXPECT_EQ(Get("/api/devices/x12").status, 404);

  HttpAnswer page = Get("/devices/" + serial);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Count(page.body, "class=\"run-rows\""), 2u);
  EXPECT_EQ(Count(page.body, "<tr class=\"failing\"><td>Vmux</td>"), 1u) << page.body;
  // Stored texts are shown as text, never as markup.
  EXPECT_NE(page.body.find("VM+ &lt;b&gt;high&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>high"), std::string::npos);
  EXPECT_NE(page.body.find("HP"), std::string::npos);
  EXPECT_NE(page.body.find("33556.5"), std::string::npos);  // HS 10.0V Center, 1.001 x nominal

  HttpAnswer api = Get("/api/devices/" + serial);
  EXPECT_NE(api.body.find("\"first_failing_row\":\"Vmux\""), std::string::npos) << api.body;
  EXPECT_NE(api.body.find("\"meter_serial\":\"7\""), std::string::npos);
}

// A run with a Warning failed at the station: every page says so.
TEST_P(DashboardTest, AWarningRunIsFailedWarningOnEveryPage) {
  Upload(Connect(),
         "qtest 0x000000001efeb9ff {Open Morvane : Passed : ;Firmware : Warning : old 1.2 \xe9}",
         kNow - 50);
  HttpAnswer device = Get("/devices/520010239");
  EXPECT_NE(device.body.find("<span class=\"Failed\">Failed (warning)</span>"), std::string::npos)
      << device.body;
  EXPECT_NE(device.body.find("old 1.2 &#233;"), std::string::npos) << device.body;
  HttpAnswer overview = Get("/");
  EXPECT_NE(overview.body.find("Failed (warning)"), std::string::npos);
  EXPECT_NE(overview.body.find("id=\"final-yield\">33.3 %<"), std::string::npos) << overview.body;
  EXPECT_NE(Get("/failures").body.find("Firmware"), std::string::npos);
  HttpAnswer api = Get("/api/devices/520010239");
  EXPECT_NE(api.body.find("\"outcome\":\"Failed (warning)\""), std::string::npos) << api.body;
  EXPECT_NE(api.body.find("old 1.2 \\u00e9"), std::string::npos) << api.body;
  EXPECT_NE(Get("/api/summary").body.find("\"units\":3,\"first_passed\":0,\"last_passed\":1"),
            std::string::npos);
}

// The part of `body` from the element with id `id` to the end of its table.
std::string TableOf(const std::string& body, const std::string& id) {
  size_t at = body.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  return body.substr(at, body.find("</table>", at) - at);
}

// The table row of `table` that holds `piece`, "" when none.
std::string RowWith(const std::string& table, const std::string& piece) {
  size_t at = table.find(piece);
  if (at == std::string::npos) return "";
  size_t start = table.rfind("<tr", at);
  return table.substr(start, table.find("</tr>", at) - start);
}

// /live: a device is in progress from its serial until an upload names it; one whose upload never
// came is shown as abandoned after the configured time; each station shows what it did last.
TEST_P(DashboardTest, LiveShowsADeviceBetweenItsSerialAndItsUploadAndDropsItAfter) {
  StationNames names;
  std::string error;
  ASSERT_TRUE(names.Add("10.4.0.21", "Calibration 1", &error)) << error;
  DashboardPages pages(
      queries_.get(), [] { return kNow; }, PageSettings{&names, 3600000});
  auto live = [&](const std::string& path) {
    bool failed = true;
    HttpAnswer answer = pages.Get(path, {}, &failed);
    EXPECT_FALSE(failed) << answer.body;
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  };
  const StationConnection calibration{"00001702", "ProvarK4", "0.65", "10.4.0.21:5000"};
  int64_t earlier = 0, now = 0;
  uint64_t given_up = 0, testing = 0;
  ASSERT_EQ(store_->OpenConnection(calibration, kNow - 7200000, &earlier), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateSerial(earlier, kNow - 7200000, &given_up), StoreResult::kOk);
  ASSERT_EQ(store_->OpenConnection(calibration, kNow - 600000, &now), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateSerial(now, kNow - 600000, &testing), StoreResult::kOk);
  const auto link = [](uint64_t serial) { return ">" + std::to_string(serial) + "</a>"; };

  std::string page = live("/live");
  std::string in_progress = TableOf(page, "in-progress");
  EXPECT_NE(RowWith(in_progress, link(testing)).find("in progress"), std::string::npos) << page;
  EXPECT_NE(RowWith(in_progress, link(testing)).find("10 min"), std::string::npos) << page;
  EXPECT_NE(RowWith(in_progress, link(given_up)).find("abandoned"), std::string::npos) << page;
  EXPECT_EQ(RowWith(in_progress, link(serial_)), "") << "its uploads arrived: " << page;
  std::string stations = TableOf(page, "live-stations");
  EXPECT_NE(RowWith(stations, "Calibration 1 (10.4.0.21)").find(link(testing)), std::string::npos)
      << page;
  EXPECT_NE(RowWith(stations, "127.0.0.1").find(link(serial_)), std::string::npos) << page;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(page.find("id=\"updated\">Updated at "), std::string::npos);
  EXPECT_NE(live("/api/live")
                .find("\"serial\":" + std::to_string(given_up) +
                      ",\"station\":\"Calibration 1\",\"address\":\"10.4.0.21\""),
            std::string::npos);

  char device[20];
  std::snprintf(device, sizeof device, "%016llx", static_cast<unsigned long long>(testing));
  Upload(now, std::string("test 0x") + device + " {Open Morvane : Passed : }", kNow - 1000);
  page = live("/live");
  EXPECT_EQ(RowWith(TableOf(page, "in-progress"), link(testing)), "") << page;
  EXPECT_NE(RowWith(TableOf(page, "in-progress"), link(given_up)), "") << page;
  EXPECT_NE(RowWith(TableOf(page, "live-results"), "/devices/" + std::to_string(testing)), "")
      << page;
  EXPECT_NE(RowWith(TableOf(page, "live-stations"), "Calibration 1").find("calibration"),
            std::string::npos)
      << page;
  // Every page that refreshes itself says when it was made.
  for (const char* path : {"/", "/failures", "/calibration", "/live"}) {
    const std::string body = live(path);
    EXPECT_EQ(Count(body, "http-equiv=\"refresh\""), Count(body, "id=\"updated\"")) << path;
  }
}

// The calibration page flags a Cpk below 1.33 amber and below 1.0 red (in words too), and sorts
// by Cpk or by the room the values left in their window. The fixture's calibration gave every
// constant 1.001 x nominal; three more make one constant incapable, one marginal and the rest
// capable.
TEST_P(DashboardTest, CalibrationFlagsLowCpkAndSortsByCpkOrByRoomInTheWindow) {
  const std::vector<ConstantWindow>& windows = ConstantWindows();
  char device[20];
  std::snprintf(device, sizeof device, "%016llx", static_cast<unsigned long long>(serial_));
  for (int k = -1; k <= 1; ++k) {
    std::string cal = std::string("cal 0x") + device + " {";
    for (size_t i = 0; i < windows.size(); ++i) {
      const ConstantWindow& w = windows[i];
      const double v0 = w.nominal * 1.001;
      const double room = std::min(w.high - v0, v0 - w.low);
      // Four values v0 - a, v0, v0, v0 + a: sigma = a * sqrt(2/3), Cpk = room / (3 sigma).
      const double a = i == 0   ? room / (3 * 0.8165 * 0.6)   // Cpk 0.6
                       : i == 1 ? room / (3 * 0.8165 * 1.15)  // Cpk 1.15
                                : room / 100;
      char entry[256];
      std::snprintf(entry, sizeof entry, "%s:%.12g;", w.name.c_str(), v0 + k * a);
      cal += entry;
    }
    Upload(Connect(), cal + "Meter Name: HP;Meter Serial: 7}", kNow - 90 + k);
  }
  struct Row {
    std::string name, room, cpk, cpk_class;
  };
  auto rows = [&](const std::string& sort) {
    const std::string table = TableOf(Get("/calibration", {{"sort", sort}}).body, "constant-stats");
    static const std::regex row(
        "<tr><td><a href=\"#c\\d+\">([^<]*)</a></td>(?:<td[^>]*>[^<]*</td>){6}"
        "<td class=\"n\">([^<]*)</td><td class=\"n ?([a-z-]*)\">([^<]*)</td>");
    std::vector<Row> out;
    for (std::sregex_iterator m(table.begin(), table.end(), row), end; m != end; ++m) {
      out.push_back(Row{(*m)[1], (*m)[2], (*m)[4], (*m)[3]});
    }
    EXPECT_EQ(out.size(), windows.size()) << table;
    return out;
  };
  std::vector<Row> by_cpk = rows("");
  ASSERT_EQ(by_cpk.size(), windows.size());
  EXPECT_EQ(by_cpk[0].name, windows[0].name);
  EXPECT_EQ(by_cpk[0].cpk_class, "cpk-red");
  EXPECT_EQ(by_cpk[1].name, windows[1].name);
  EXPECT_EQ(by_cpk[1].cpk_class, "cpk-amber");
  double previous = -1e300;
  for (const Row& r : by_cpk) {
    const double cpk = std::stod(r.cpk);
    EXPECT_GE(cpk, previous) << r.name;
    previous = cpk;
    const char* want = cpk < 1.0 ? "cpk-red" : cpk < 1.33 ? "cpk-amber" : "";
    EXPECT_EQ(r.cpk_class, want) << r.name << " " << r.cpk;
    EXPECT_EQ(r.cpk.find("(below") != std::string::npos, !r.cpk_class.empty()) << r.cpk;
  }
  // The capable constants tie on Cpk (the same spread for their room) but not on room: the
  // orders differ.
  std::vector<Row> by_room = rows("room");
  ASSERT_EQ(by_room.size(), windows.size());
  previous = -1e300;
  std::vector<std::string> room_order, cpk_order;
  for (size_t i = 0; i < by_room.size(); ++i) {
    const double room = std::stod(by_room[i].room);
    EXPECT_GE(room, previous) << by_room[i].name;
    previous = room;
    room_order.push_back(by_room[i].name);
    cpk_order.push_back(by_cpk[i].name);
  }
  EXPECT_NE(room_order, cpk_order);
  bool failed = false;
  EXPECT_EQ(pages_->Get("/calibration", {{"sort", "name"}}, &failed).status, 400);

  // A control chart stands along time: values at kNow - 100, -91, -90 and -89 ms lie at 0, 9/11,
  // 10/11 and 1 of its 480 px plot from x = 72, and the axis is labelled in the line's days.
  const std::string page = Get("/calibration").body;
  const size_t at = page.find("<svg id=\"control-c0\"");
  ASSERT_NE(at, std::string::npos);
  const std::string chart = page.substr(at, page.find("</svg>", at) - at);
  std::vector<std::string> xs;
  const std::regex point("<circle class=\"point\" cx=\"([0-9.]+)\"");
  for (std::sregex_iterator m(chart.begin(), chart.end(), point), end; m != end; ++m) {
    xs.push_back((*m)[1]);
  }
  EXPECT_EQ(xs, (std::vector<std::string>{"72.0", "464.7", "508.4", "552.0"})) << chart;
  EXPECT_EQ(Count(chart, "class=\"time\""), 3u) << chart;
  EXPECT_NE(chart.find(">" + LineZone{}.TimeText(kNow - 100).substr(5, 11) + "</text>"),
            std::string::npos)
      << chart;
}

// The calibration page keeps its series and charts between requests, yet shows what the
// database holds when asked: a calibration stored by another server's store, a record committed
// after one of a higher id (as two PostgreSQL writers can), and the charts' times after the
// line's time zone changed. Every answer equals the page read and drawn anew, and only constants
// whose values changed are drawn again.
TEST_P(DashboardTest, TheCalibrationPageKeepsItsChartsUntilTheDatabaseChanges) {
  CalibrationCharts charts;
  DashboardPages kept(
      queries_.get(), [] { return kNow; }, PageSettings{nullptr, 2 * 3600000, &charts});
  auto page = [&](const std::string& path) {
    bool failed = true;
    const std::string body = kept.Get(path, {}, &failed).body;
    EXPECT_FALSE(failed) << body;
    EXPECT_EQ(body, Get(path).body) << path << " kept differs from drawn anew";
    return body;
  };
  // How many latest values of the constants came from `device`, as the API lists them.
  auto values_of = [&](uint64_t device) {
    return Count(page("/api/calibration"), "\"device\":" + std::to_string(device) + "}");
  };
  const std::vector<ConstantWindow>& windows = ConstantWindows();
  const int constants = static_cast<int>(windows.size());
  const int not_hr = static_cast<int>(
      std::count_if(windows.begin(), windows.end(), [](const ConstantWindow& w) { return !w.hr; }));
  ASSERT_GT(not_hr, 0);
  ASSERT_LT(not_hr, constants);

  const std::string first = page("/calibration");
  EXPECT_EQ(charts.drawn(), constants);
  EXPECT_EQ(page("/calibration"), first);
  EXPECT_EQ(charts.drawn(), constants) << "drawn again though nothing changed";

  // A unit without the HR path, stored through a second store: its HR constants are zero and
  // not judged, so their charts stay as they were.
  constexpr uint64_t kOtherDevice = 0x4711;
  std::unique_ptr<ResultStore> other = db_.Open();
  ASSERT_TRUE(other);
  int64_t connection = 0;
  ASSERT_EQ(other->OpenConnection(kStation, kNow, &connection), StoreResult::kOk);
  std::string cal = "cal 0x0000000000004711 {";
  for (const ConstantWindow& w : windows) {
    char entry[256];
    std::snprintf(entry, sizeof entry, "%s:%.09f;", w.name.c_str(), w.hr ? 0 : w.nominal * 1.002);
    cal += entry;
  }
  Request request = ParseRequest(cal + "Meter Name: HP;Meter Serial: 7}");
  ASSERT_EQ(request.kind, RequestKind::kUpload);
  ASSERT_EQ(other->RecordUpload(connection, kNow - 50, request.upload), StoreResult::kOk);
  EXPECT_NE(page("/calibration"), first);
  EXPECT_EQ(charts.drawn(), constants + not_hr);
  EXPECT_EQ(values_of(kOtherDevice), static_cast<size_t>(not_hr));

  // Records written past the store, the second with the lower id but committed later.
  struct Late {
    int64_t id;
    uint64_t device;
    int position;
  } late[] = {{100, 0x5100, 0}, {50, 0x5050, 1}};
  for (const Late& l : late) {
    char sql[600];
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO calibrations(id, upload, station, address, device, time_ms, day, "
                  "meter_name, meter_serial) VALUES(%lld, %lld, '00001702', '127.0.0.1', %llu, "
                  "%lld, %lld, '', ''); INSERT INTO calibration_constants(calibration, position, "
                  "value, text, judged, outside, time_ms, device) VALUES(%lld, %d, %.17g, '', 1, "
                  "0, %lld, %llu)",
                  static_cast<long long>(l.id), static_cast<long long>(900000 + l.id),
                  static_cast<unsigned long long>(l.device), static_cast<long long>(kNow - 40),
                  static_cast<long long>(kToday), static_cast<long long>(l.id), l.position,
                  windows[static_cast<size_t>(l.position)].nominal,
                  static_cast<long long>(kNow - 40), static_cast<unsigned long long>(l.device));
    ASSERT_TRUE(db_.Exec(sql)) << sql;
    EXPECT_EQ(values_of(l.device), 1u) << "record " << l.id;
  }

  // A new time zone derives the records anew (without those written past the store) and the
  // charts write their times in it.
  std::string error;
  std::unique_ptr<SqlLink> writer = OpenWritableLink(db_.db(), &error);
  ASSERT_TRUE(writer) << error;
  const int drawn = charts.drawn();
  bool changed = false;
  ASSERT_TRUE(ApplyLineZone(writer.get(), LineZone{"Test/Plus8", {{0, 8 * 3600000}}}, &changed))
      << writer->error();
  ASSERT_TRUE(changed);
  const std::string zoned = page("/calibration");
  EXPECT_EQ(charts.drawn(), drawn + constants);
  EXPECT_NE(zoned.find(">" + LineZone{"", {{0, 8 * 3600000}}}.TimeText(kNow - 100).substr(5, 11) +
                       "</text>"),
            std::string::npos);
  EXPECT_EQ(values_of(late[0].device), 0u);
  EXPECT_EQ(values_of(kOtherDevice), static_cast<size_t>(not_hr));
}

// Each Pareto row leads to the runs that first failed there, each landing on its device's run,
// 50 a page; the view answers as CSV too.
TEST_P(DashboardTest, AParetoRowLeadsToItsDevicesPageByPage) {
  // The fixture's runs fail first at other rows: these 51 are all of "DAC Test".
  constexpr int kDevices = 51;
  std::set<std::string> want;
  for (int i = 0; i < kDevices; ++i) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "test 0x%016llx {Open Morvane : Passed : ;DAC Test : Error : %d}",
                  static_cast<unsigned long long>(520020000 + i), i);
    Upload(Connect(), line, kNow - 3000 + i);
    want.insert(std::to_string(520020000 + i));
  }
  const std::string pareto = TableOf(Get("/failures").body, "pareto");
  const std::string row = RowWith(pareto, ">DAC Test</a>");
  const std::regex link("href=\"(/failures\\?[^\"]*row=DAC%20Test)\"");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(row, found, link)) << pareto;
  EXPECT_NE(found[1].str().find("since="), std::string::npos) << "the link keeps the filter";

  std::set<std::string> shown;
  const std::regex device("href=\"/devices/(\\d+)#run-\\d+\"");
  for (const auto& [page, rows, older, newer] :
       std::vector<std::tuple<std::string, size_t, bool, bool>>{{"", 50, true, false},
                                                                {"1", 1, false, true}}) {
    std::map<std::string, std::string> query{{"row", "DAC Test"}};
    if (!page.empty()) query["page"] = page;
    const std::string body = Get("/failures", query).body;
    const std::string table = TableOf(body, "failing-runs");
    size_t links = 0;
    for (std::sregex_iterator m(table.begin(), table.end(), device), end; m != end; ++m, ++links) {
      shown.insert((*m)[1]);
    }
    EXPECT_EQ(links, rows) << "page " << page << ": " << table;
    EXPECT_EQ(body.find("rel=\"next\"") != std::string::npos, older) << page;
    EXPECT_EQ(body.find("rel=\"prev\"") != std::string::npos, newer) << page;
  }
  EXPECT_EQ(shown, want);
  HttpAnswer csv = Get("/failures", {{"row", "DAC Test"}, {"format", "csv"}});
  EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
  EXPECT_EQ(Count(csv.body, "\n"), 51u) << csv.body;  // a header and 50 runs
  EXPECT_NE(csv.body.find(",520020050,1,Failed,DAC Test,50\n"), std::string::npos) << csv.body;
  bool failed = false;
  EXPECT_EQ(pages_->Get("/failures", {{"row", "DAC Test"}, {"page", "x"}}, &failed).status, 400);
}

// A window or a station chosen on one page stays chosen on every link to a page that follows
// the filter (the navigation, presets, sorting, drill-downs); without one, the links are plain.
TEST_P(DashboardTest, EveryLinkToAFilteredPageKeepsTheFilter) {
  const std::map<std::string, std::string> filter{
      {"since", "2025-12-01"}, {"until", "2026-12-31"}, {"station", "127.0.0.1"}};
  const std::regex href("href=\"(/(failures|calibration|live)?(\\?[^\"]*)?)\"");
  for (const std::string& path :
       {std::string("/"), std::string("/failures"), std::string("/failures?row=Vmux"),
        std::string("/calibration"), std::string("/live"), "/devices/" + std::to_string(serial_)}) {
    std::map<std::string, std::string> query = filter;
    std::string route = path;
    if (path == "/failures?row=Vmux") {
      route = "/failures";
      query["row"] = "Vmux";
    }
    const std::string body = Get(route, query).body;
    size_t links = 0;
    for (std::sregex_iterator m(body.begin(), body.end(), href), end; m != end; ++m, ++links) {
      const std::string link = (*m)[1];
      // The presets (today, 7 and 30 days up to today) change the window, and only it.
      const bool preset = link.find("until=" + DayText(kToday) + "&amp;") != std::string::npos;
      EXPECT_TRUE(preset || link.find("since=2025-12-01&amp;until=2026-12-31") != std::string::npos)
          << path << ": " << link;
      EXPECT_NE(link.find("station=127.0.0.1"), std::string::npos) << path << ": " << link;
    }
    EXPECT_GE(links, 4u) << path;  // the navigation at least
    const std::string plain =
        Get(route, route == path ? std::map<std::string, std::string>{}
                                 : std::map<std::string, std::string>{{"row", "Vmux"}})
            .body;
    EXPECT_NE(plain.find("<a href=\"/calibration\">Calibration</a>"), std::string::npos) << path;
  }
}

// Every table page answers ?format=csv with what it shows, and links to it.
TEST_P(DashboardTest, TablePagesAnswerAsCsv) {
  const std::string serial = std::to_string(serial_);
  struct Case {
    std::string path, header, line;
  } cases[] = {
      // Two units at the one station, none passed first, one at its latest run; three runs.
      {"/", "station,address,plan,units,first_passed,first_pass_yield,last_passed,final_yield,runs",
       ",127.0.0.1,calibration,2,0,0.0000,1,0.5000,3\n"},
      {"/failures", "first_failing_row,units,unit_share,runs,share", "Vmux,1,0.5000,1,0.5000\n"},
      {"/devices/" + serial, "time,station,address,plan,device,attempt,outcome,first_failing_row",
       ",127.0.0.1,calibration," + serial + ",1,Failed,Vmux,VM+ <b>high</b>\n"},
      {"/calibration", "constant,count,mean,sigma,min,max,window_low,window_high,room,cpk",
       "\nHS 10.0V Center,1,33556.5"},
  };
  for (const Case& c : cases) {
    HttpAnswer csv = Get(c.path, {{"format", "csv"}});
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8") << c.path;
    EXPECT_EQ(csv.body.rfind(c.header, 0), 0u) << c.path << ": " << csv.body;
    EXPECT_NE(csv.body.find(c.line), std::string::npos) << c.path << ": " << csv.body;
    EXPECT_NE(Get(c.path).body.find("format=csv\">as CSV</a>"), std::string::npos) << c.path;
  }
}

// Parameters that are not UTF-8 or hold NUL are refused, never passed on (defect 4).
TEST_P(DashboardTest, ParametersThatAreNotUtf8OrHoldNulAre400) {
  for (const std::string& station : {std::string("\xFF\xFE"), std::string("\0", 1),
                                     std::string("0000\0"
                                                 "1702",
                                                 9),
                                     std::string(300, 'A')}) {
    bool failed = true;
    HttpAnswer answer = pages_->Get("/api/report", {{"station", station}}, &failed);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_FALSE(failed);
  }
  EXPECT_EQ(Get("/api/report", {{"station", "00001702"}}).status, 200);
  EXPECT_EQ(Get("/devices", {{"q", "\xC0\x80"}}).status, 400);  // an overlong NUL
}

// A database error answers 500 without the database's words (they stay for the log).
TEST_P(DashboardTest, ADatabaseErrorIsAnsweredWithoutTheDatabasesText) {
  ASSERT_TRUE(db_.Exec("DROP TABLE daily_failures"));
  for (const char* path : {"/", "/api/failures", "/failures"}) {
    bool failed = false;
    HttpAnswer answer = pages_->Get(path, {}, &failed);
    EXPECT_EQ(answer.status, 500) << path;
    EXPECT_TRUE(failed);
    EXPECT_EQ(answer.body.find("daily_failures"), std::string::npos) << answer.body;
    EXPECT_NE(pages_->error().find("daily_failures"), std::string::npos) << pages_->error();
  }
}

TEST_P(DashboardTest, TheHttpServerAnswersOnLoopbackAndRefusesAMalformedAddress) {
  HttpDashboard dashboard;
  std::string error;
  EXPECT_FALSE(dashboard.Start(db_.db(), "127.0.0.1:http", &error));
  EXPECT_NE(error.find("--http"), std::string::npos);
  HttpDashboard served;
  ASSERT_TRUE(served.Start(db_.db(), "0", &error)) << error;
  EXPECT_EQ(served.url().rfind("http://127.0.0.1:", 0), 0u) << served.url();
  served.Stop();
}

// Off loopback the dashboard asks for a password: without a hash it does not start, unless open.
TEST_P(DashboardTest, OffLoopbackTheDashboardNeedsAPasswordHashOrToBeOpen) {
  std::string error;
  HttpDashboard closed;
  DashboardOptions options;
  options.address = "0.0.0.0:0";
  EXPECT_FALSE(closed.Start(db_.db(), options, &error));
  EXPECT_NE(error.find("dashboard_password_hash"), std::string::npos) << error;
  options.open = true;
  HttpDashboard open;
  ASSERT_TRUE(open.Start(db_.db(), options, &error)) << error;
  EXPECT_GT(open.reserved_descriptors(), 0u);
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("10.4.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Stores, DashboardTest,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         StoreKindName);

}  // namespace
}  // namespace provar::testserver
