// The results model over both back ends: runs and their outcome, units and yield, the failure
// Pareto, calibration records with their windows and statistics, and the migration of a
// database written before the model existed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "testserver/protocol/request_line.h"
#include "testserver/results/report.h"
#include "testserver/results/schema.h"
#include "testserver/store/schema.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

constexpr int64_t kDay = 20434;  // 2025-12-12
// Midday of kDay in epoch milliseconds, the base time of most uploads, so small offsets stay on
// the same UTC day.
constexpr int64_t kNoon = kDay * kDayMs + kDayMs / 2;
// Upper time bound for LatestRuns, so that no stored run falls outside the time window.
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// Two stations with distinct codes and peer ports, so their runs form separate yield rows.
const StationConnection kCalStation{"00001702", "ProvarK4", "0.65", "127.0.0.1:40000"};
const StationConnection kFinalStation{"00001703", "ProvarK4", "0.65", "127.0.0.1:40001"};

// Writes the device as 16 zero-padded lower-case hex digits, the width ParseRequest requires after
// 0x. The 20-byte buffer holds the 16 digits and the NUL.
std::string Hex(uint64_t device) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(device));
  return text;
}

// A calibration line as the station sends it: the 41 constants, then the two meter texts.
std::string CalibrationLine(uint64_t device, const std::vector<double>& values) {
  // Each constant is written in the order ConstantWindows lists them, with its value taken from
  // `values` at the window's position. So `values` needs an entry for every position.
  std::string line = "cal 0x" + Hex(device) + " {";
  for (const ConstantWindow& w : ConstantWindows()) {
    char entry[256];
    // %.09f gives nine decimals, the form K0:1.000000000 has in the parser test.
    std::snprintf(entry, sizeof entry, "%s:%.09f;", w.name.c_str(),
                  values[static_cast<size_t>(w.position)]);
    line += entry;
  }
  // The two meter entries follow the constants. The meter name holds commas but no semicolon, so
  // it stays one piece.
  return line + "Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2;Meter Serial: CAL 7}";
}

// Builds one value per window in ConstantWindows order, each nominal times `scale`. For a plain
// unit (pro false) every HR constant is zero.
std::vector<double> Nominals(bool pro, double scale = 1.0) {
  std::vector<double> values;
  for (const ConstantWindow& w : ConstantWindows()) {
    values.push_back(w.hr && !pro ? 0.0 : w.nominal * scale);
  }
  return values;
}

// Runs every test once per back end. SetUp goes through SKIP_WITHOUT on the test database, then
// opens the writing store and a separate read-only link that the queries use.
class ResultsTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT(db_);
    store_ = db_.Open();
    ASSERT_TRUE(store_);
    Reconnect();
  }
  // Replaces the read-only link and the queries over it. The tests call it after writes made
  // outside the store, such as the rebuild script, so later queries read what was written.
  void Reconnect() {
    std::string error;
    link_ = OpenReadOnlyLink(db_.db(), &error);
    ASSERT_TRUE(link_) << error;
    queries_ = std::make_unique<ResultsQueries>(link_.get());
  }
  // Opens a new connection record for the station at kNoon and returns its id. A failure is
  // reported with EXPECT, so the test goes on with id 0.
  int64_t Connect(const StationConnection& station) {
    int64_t connection = 0;
    EXPECT_EQ(store_->OpenConnection(station, kNoon, &connection), StoreResult::kOk);
    return connection;
  }
  // One upload of `line` on a connection of its own at `station`.
  void Upload(const StationConnection& station, const std::string& line, int64_t time_ms) {
    // The line goes through the real parser, so these tests cover parsing as well. An ASSERT in
    // this void helper ends only the helper, not the calling test.
    Request request = ParseRequest(line);
    ASSERT_EQ(request.kind, RequestKind::kUpload) << line;
    ASSERT_EQ(store_->RecordUpload(Connect(station), time_ms, request.upload), StoreResult::kOk)
        << line;
  }
  // Builds the report over the current queries with the given filter and renders it in the chosen
  // format; any query error is printed with the failure.
  std::string Report(ReportFormat format, const ResultsFilter& filter = {}) {
    ResultsReport report;
    EXPECT_TRUE(BuildReport(queries_.get(), filter, &report)) << queries_->error();
    return FormatReport(report, format);
  }

  // The parameter picks the store kind, so the fixture runs against SQLite and PostgreSQL alike.
  TestDatabase db_{GetParam()};
  std::unique_ptr<ResultStore> store_;
  std::unique_ptr<SqlLink> link_;
  std::unique_ptr<ResultsQueries> queries_;
};

// As at the station: a Warning fails the run as an Error does.
TEST_P(ResultsTest, ARunPassesOnlyWhenEveryRowPassedAndOtherwiseNamesItsFirstRowNotPassed) {
  // Each case gives one upload's rows and the run the model must derive: whether it passed, its
  // first row not passed, and the outcome text. "Failed (warning)" appears only when a Warning is
  // the only row not passed. A Skipped row or an empty body fails the run as well.
  struct Case {
    const char* rows;
    bool passed;
    const char* failed_name;
    const char* failed_status;
    const char* failed_details;
    const char* outcome;
  } cases[] = {
      {"A : Passed : 1.21;B : Passed : ok", true, "", "", "", "Passed"},
      {"A : Passed : ;B : Warning : Default Serial: 520010000", false, "B", "Warning",
       "Default Serial: 520010000", "Failed (warning)"},
      {"A : Warning : old firmware;B : Error : short;C : Passed : ", false, "A", "Warning",
       "old firmware", "Failed"},
      {"A : Passed : ;B : Error : Possible short DIO#: 4, 5;C : Fatal : Comm Error: (3)", false,
       "B", "Error", "Possible short DIO#: 4, 5", "Failed"},
      {"A : Fatal : Can not process HW ID: 3,", false, "A", "Fatal", "Can not process HW ID: 3,",
       "Failed"},
      {"A : Passed : ;B : Skipped : ", false, "B", "Skipped", "", "Failed"},
      {"", false, "", "", "", "Failed"},
  };
  // Each upload is one millisecond later than the last, so LatestRuns, newest first, returns them
  // in reverse case order. All of them use device 0.
  int64_t time = kNoon;
  for (const Case& c : cases) {
    Upload(kCalStation, std::string("test 0x") + Hex(0) + " {" + c.rows + "}", ++time);
  }
  std::vector<RunView> runs;
  // The time bounds 0 and kForever admit every stored run.
  ASSERT_TRUE(queries_->LatestRuns(0, kForever, {}, "", 0, 100, &runs)) << queries_->error();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const RunView& run = runs[std::size(cases) - 1 - i];  // newest first
    const Case& c = cases[i];
    EXPECT_EQ(run.passed, c.passed) << c.rows;
    EXPECT_EQ(run.failed_name, c.failed_name) << c.rows;
    EXPECT_EQ(run.failed_status, c.failed_status) << c.rows;
    EXPECT_EQ(run.failed_details, c.failed_details) << c.rows;
    EXPECT_EQ(run.outcome, c.outcome) << c.rows;
    EXPECT_EQ(run.station, "00001702");
    // The station is the login code, and the plan is the upload's command word.
    EXPECT_EQ(run.plan, "test");
  }
}

// A Warning run counts as failed in the yield, the Pareto and the report.
TEST_P(ResultsTest, AWarningRunIsFailedInYieldParetoAndReport) {
  // Two units on one day: one whose only row not passed is a Warning, and one that passes. So
  // yield is 1 of 2, and FW is the only failure.
  Upload(kFinalStation, "qtest 0x" + Hex(520010417) + " {A : Passed : ;FW : Warning : old 1.2}",
         kNoon);
  Upload(kFinalStation, "qtest 0x" + Hex(520010418) + " {A : Passed : ;FW : Passed : 1.3}",
         kNoon + 1);
  std::vector<YieldRow> yield;
  ASSERT_TRUE(queries_->Yield({}, &yield)) << queries_->error();
  ASSERT_EQ(yield.size(), 1u);
  EXPECT_EQ(yield[0].units, 2);
  EXPECT_EQ(yield[0].first_passed, 1);
  EXPECT_EQ(yield[0].last_passed, 1);
  EXPECT_EQ(yield[0].passed_runs, 1);
  std::vector<FailureRow> failures;
  ASSERT_TRUE(queries_->Failures({}, &failures));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "FW");
  // 50.0% is expected as both the first-pass and the last-pass yield (1 of 2 units), printed side
  // by side.
  EXPECT_NE(Report(ReportFormat::kTable).find("50.0%    50.0%"), std::string::npos)
      << Report(ReportFormat::kTable);
}

// Devices never serialized upload under a default serial: each run is a unit of its own.
TEST_P(ResultsTest, RunsUnderADefaultSerialAreNeverMergedIntoOneUnit) {
  // The default serial, device 0 and 0xFFFFFFFF each upload twice with a Warning. None of these
  // six runs may merge with another run of the same value.
  const std::string warn = " {A : Passed : ;Serial Number : Warning : Default Serial: 520010000}";
  for (uint64_t serial : {uint64_t{520010000}, uint64_t{520010000}, uint64_t{0}, uint64_t{0},
                          uint64_t{0xFFFFFFFF}, uint64_t{0xFFFFFFFF}}) {
    Upload(kFinalStation, "qtest 0x" + Hex(serial) + warn, kNoon);
  }
  // A real serial warns, then passes. Its two runs form one unit, which gives 6 + 1 = 7 units over
  // 8 runs, a last pass of 1 and no first pass.
  Upload(kFinalStation, "qtest 0x" + Hex(520010417) + warn, kNoon);
  Upload(kFinalStation, "qtest 0x" + Hex(520010417) + " {A : Passed : }", kNoon + 1);
  std::vector<YieldRow> yield;
  ASSERT_TRUE(queries_->Yield({}, &yield)) << queries_->error();
  ASSERT_EQ(yield.size(), 1u);
  EXPECT_EQ(yield[0].units, 7);
  EXPECT_EQ(yield[0].runs, 8);
  EXPECT_EQ(yield[0].first_passed, 0);
  EXPECT_EQ(yield[0].last_passed, 1);
  std::vector<RetestRow> retests;
  ASSERT_TRUE(queries_->Retests({}, &retests));
  ASSERT_EQ(retests.size(), 1u);
  EXPECT_EQ(retests[0].device, 520010417u);
  std::vector<RunView> runs;
  ASSERT_TRUE(queries_->LatestRuns(0, kForever, {}, "", 0, 100, &runs));
  for (const RunView& run : runs) {
    // Only the passing second run of 520010417 is attempt 2. Every default-serial run is the first
    // attempt of a unit of its own.
    EXPECT_EQ(run.attempt, run.device == 520010417u && run.passed ? 2 : 1) << run.device;
  }
  // Derived afresh (the migration), the same.
  std::string live = Report(ReportFormat::kJson);
  // The rebuild script runs in one transaction on the raw database and derives the results again
  // from the stored uploads. The JSON report must then match byte for byte.
  ASSERT_TRUE(
      db_.Exec("BEGIN;" +
               ResultsRebuildScript(GetParam() == StoreKind::kPostgres ? SqlDialect::kPostgres
                                                                       : SqlDialect::kSqlite) +
               "COMMIT;"));
  // A fresh read-only link lets the queries read what the script wrote.
  Reconnect();
  EXPECT_EQ(Report(ReportFormat::kJson), live);
}

// Texts are kept as the bytes the station sent, on both stores: a backslash stays one, a byte
// from 0x80 stays one byte (Latin-1 by the run records' rule), control bytes and NUL stay.
TEST_P(ResultsTest, WireTextsReadBackAsSentFromBothStores) {
  // The inputs are a path with backslashes, Latin-1 accents with control bytes, and a text with an
  // embedded NUL. The NUL text needs the length constructor, because a C string would end at the
  // NUL.
  const std::string path = "C:\\temp\\x";
  const std::string accented = "Temp \xE9t\xE9 \x01\x7F";
  const std::string with_nul = std::string("nul\0here", 8);
  int64_t c = Connect(kCalStation);
  // The upload is built directly, so its row texts reach RecordUpload exactly as written, without
  // passing through ParseRequest.
  provar::testserver::Upload upload;
  upload.kind = UploadKind::kTest;
  upload.device = 520010500;
  upload.line = "test (built in the test)";
  // The second row is the first one not passed, so its name and details become the run's failed
  // fields.
  upload.rows = {{"Firmware", "Passed", path, ""},
                 {accented, "Error", with_nul, ""},
                 {"Last", "Passed", "\x80\x9B[2J\xFF", ""}};
  ASSERT_EQ(store_->RecordUpload(c, kNoon, upload), StoreResult::kOk);
  DeviceView device;
  ASSERT_TRUE(queries_->Device(520010500, &device)) << queries_->error();
  ASSERT_EQ(device.runs.size(), 1u);
  const RunView& run = device.runs[0];
  EXPECT_EQ(run.failed_name, accented);
  EXPECT_EQ(run.failed_status, "Error");
  EXPECT_EQ(run.failed_details, with_nul);
  ASSERT_EQ(run.rows.size(), 3u);
  EXPECT_EQ(run.rows[0].details, path);
  EXPECT_EQ(run.rows[1].name, accented);
  EXPECT_EQ(run.rows[1].details, with_nul);
  EXPECT_EQ(run.rows[2].details, "\x80\x9B[2J\xFF");
  std::vector<FailureRow> failures;
  ASSERT_TRUE(queries_->Failures({}, &failures));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, accented);
  std::vector<RunView> behind;
  // LatestRuns filtered by the accented row name must still find the run, so the byte text also
  // matches when passed as a query parameter.
  ASSERT_TRUE(queries_->LatestRuns(0, kForever, {}, accented, 0, 10, &behind)) << queries_->error();
  EXPECT_EQ(behind.size(), 1u);

  // A meter name with a Latin-1 byte and a backslash.
  std::string cal = CalibrationLine(520010500, Nominals(true));
  // Replaces the meter name's first 7 bytes with a text holding an 0xC9 byte and a backslash.
  cal.replace(cal.find("HEWLETT"), 7, "H\xC9WL\\ETT");
  Upload(kCalStation, cal, kNoon + 1);
  ASSERT_TRUE(queries_->Device(520010500, &device)) << queries_->error();
  ASSERT_EQ(device.calibrations.size(), 1u);
  EXPECT_EQ(device.calibrations[0].meter_name, "H\xC9WL\\ETT-PACKARD,34401A,0,11-5-2");
}

// nan, inf, over-long and overflowing values are kept as sent and judged out of window.
TEST_P(ResultsTest, CalibrationValuesThatAreNoNumberAreShownAndJudgedOutOfWindow) {
  // Starts from nominal values for a Pro unit, then overwrites the value text of the first four
  // constants.
  std::string line = CalibrationLine(520010600, Nominals(true));
  // Replaces the text between "name:" and the next semicolon. The name must be in the line,
  // followed by a colon; on a miss the ASSERT ends only the lambda.
  auto replace_value = [&](const std::string& name, const std::string& text) {
    size_t at = line.find(name + ":");
    ASSERT_NE(at, std::string::npos) << name;
    size_t end = line.find(';', at);
    line.replace(at + name.size() + 1, end - at - name.size() - 1, text);
  };
  // "1." followed by 60 zeros: numeric in form, but too long to be kept as a number.
  const std::string long_text = "1." + std::string(60, '0');
  replace_value(ConstantWindows()[0].name, "nan");
  replace_value(ConstantWindows()[1].name, "inf");
  replace_value(ConstantWindows()[2].name, long_text);
  // 1e999 is beyond the largest double.
  replace_value(ConstantWindows()[3].name, "1e999");
  Upload(kCalStation, line, kNoon);
  // A second, clean unit gives each of the four constants one numeric value for the statistics.
  Upload(kCalStation, CalibrationLine(520010601, Nominals(true)), kNoon + 1);
  DeviceView device;
  ASSERT_TRUE(queries_->Device(520010600, &device)) << queries_->error();
  ASSERT_EQ(device.calibrations.size(), 1u);
  const auto& constants = device.calibrations[0].constants;
  ASSERT_EQ(constants.size(), 41u);
  const char* texts[] = {"nan", "inf", long_text.c_str(), "1e999"};
  for (int i = 0; i < 4; ++i) {
    // Each of the four is marked not a number, judged, and outside its window, and keeps its text
    // as sent.
    EXPECT_FALSE(constants[static_cast<size_t>(i)].number) << i;
    EXPECT_TRUE(constants[static_cast<size_t>(i)].outside) << i;
    EXPECT_TRUE(constants[static_cast<size_t>(i)].judged) << i;
    EXPECT_EQ(constants[static_cast<size_t>(i)].text, texts[i]) << i;
  }
  EXPECT_TRUE(constants[4].number);
  EXPECT_FALSE(constants[4].outside);
  std::vector<ConstantStats> stats;
  ASSERT_TRUE(queries_->Statistics({}, &stats)) << queries_->error();
  ASSERT_EQ(stats.size(), 41u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(stats[static_cast<size_t>(i)].count, 1) << i;  // the other unit's number
    EXPECT_EQ(stats[static_cast<size_t>(i)].not_numbers, 1) << i;
    EXPECT_EQ(stats[static_cast<size_t>(i)].outside, 1) << i;
  }
  EXPECT_EQ(stats[4].not_numbers, 0);
  // Constant 4 is a number on both units, so its count is 2 with no not-numbers.
  EXPECT_EQ(stats[4].count, 2);
  std::string table = Report(ReportFormat::kTable);
  // The table report marks out-of-window values with the word "outside".
  EXPECT_NE(table.find("outside"), std::string::npos) << table;
}

TEST_P(ResultsTest, YieldParetoAndRetestsFollowEachUnitsFirstAndLatestRun) {
  const std::string pass = " {A : Passed : ;B : Passed : }";
  const std::string fail_b = " {A : Passed : ;B : Error : short}";
  const std::string fail_a = " {A : Fatal : gone}";
  // 101 passes at once; 102 fails, then passes; 103 fails twice; a run without serial fails.
  Upload(kCalStation, "test 0x" + Hex(101) + pass, kNoon + 1);
  Upload(kCalStation, "test 0x" + Hex(102) + fail_b, kNoon + 2);
  Upload(kCalStation, "test 0x" + Hex(103) + fail_b, kNoon + 3);
  Upload(kCalStation, "test 0x" + Hex(0) + fail_a, kNoon + 4);
  Upload(kCalStation, "test 0x" + Hex(102) + pass, kNoon + kDayMs);  // retest the next day
  Upload(kCalStation, "test 0x" + Hex(103) + fail_a, kNoon + kDayMs + 1);
  // The same device at the final station is a unit of its own there.
  Upload(kFinalStation, "qtest 0x" + Hex(101) + pass, kNoon + kDayMs + 2);

  std::vector<YieldRow> yield;
  ASSERT_TRUE(queries_->Yield({}, &yield)) << queries_->error();
  ASSERT_EQ(yield.size(), 3u);
  // Units count on the day they were first seen; runs on the day they ran.
  EXPECT_EQ(yield[0].day, kDay);
  EXPECT_EQ(yield[0].station, "00001702");
  // First day at the calibration station: 101, 102, 103 and the serial-less run are first seen.
  // Only 101 passes at once, while 101 and 102 end passed. One of the day's four runs passed.
  EXPECT_EQ(yield[0].units, 4);
  EXPECT_EQ(yield[0].first_passed, 1);
  EXPECT_EQ(yield[0].last_passed, 2);
  EXPECT_EQ(yield[0].runs, 4);
  EXPECT_EQ(yield[0].passed_runs, 1);
  // The next day sees no new units but two runs: 102's passing retest and 103's second failure.
  EXPECT_EQ(yield[1].day, kDay + 1);
  EXPECT_EQ(yield[1].station, "00001702");
  EXPECT_EQ(yield[1].units, 0);
  EXPECT_EQ(yield[1].runs, 2);
  EXPECT_EQ(yield[1].passed_runs, 1);
  // At the final station, device 101 is a unit of its own, under the qtest plan.
  EXPECT_EQ(yield[2].station, "00001703");
  EXPECT_EQ(yield[2].plan, "qtest");
  EXPECT_EQ(yield[2].units, 1);
  EXPECT_EQ(yield[2].first_passed, 1);

  std::vector<FailureRow> failures;
  ASSERT_TRUE(queries_->Failures({}, &failures));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].name, "A");  // ties go by name; A and B fail twice each
  EXPECT_EQ(failures[0].count, 2);
  // Share is the row's failed runs over all failed runs: 2 of 4.
  EXPECT_DOUBLE_EQ(failures[0].share, 0.5);
  ResultsFilter first_day;
  // Up to the first day only, B fails twice (102 and 103) and A once (the serial-less run), so B
  // comes first.
  first_day.until_day = kDay;
  ASSERT_TRUE(queries_->Failures(first_day, &failures));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].name, "B");
  EXPECT_EQ(failures[0].count, 2);

  std::vector<RetestRow> retests;
  // Only units with more than one run are retests. 102 ends passed, and 103 ends failed after two
  // runs. 101's two runs are at different stations, so they are separate units.
  ASSERT_TRUE(queries_->Retests({}, &retests));
  ASSERT_EQ(retests.size(), 2u);
  EXPECT_EQ(retests[0].device, 102u);
  EXPECT_TRUE(retests[0].last_passed);
  EXPECT_EQ(retests[1].device, 103u);
  EXPECT_FALSE(retests[1].last_passed);
  EXPECT_EQ(retests[1].runs, 2);

  ResultsFilter final_station;
  final_station.station = "00001703";
  // Filtering by station code leaves only the final station's yield row.
  ASSERT_TRUE(queries_->Yield(final_station, &yield));
  EXPECT_EQ(yield.size(), 1u);

  std::string table = Report(ReportFormat::kTable);
  // Stations without a name are shown by their address, the plan by the station that runs it.
  const std::string station = "127.0.0.1" + std::string(23, ' ');
  EXPECT_NE(table.find("2025-12-12  " + station +
                       "  calibration       4       25.0%    50.0%       4\n"
                       "2025-12-13  " +
                       station + "  calibration       0           -        -       2\n"),
            std::string::npos)
      << table;
}

// The serial and the MAC are allocated on the same connection as the calibration upload, and the
// device view below shows both tied to that serial.
TEST_P(ResultsTest, CalibrationRecordsKeepConstantsMeterAndWindowsAndFeedTheStatistics) {
  int64_t c = Connect(kCalStation);
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(store_->AllocateSerial(c, kNoon, &serial), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateMac(c, kNoon, &mac), StoreResult::kOk);
  // The first unit is a Pro at 1.01 times nominal, recorded directly on the allocating connection.
  Request pro = ParseRequest(CalibrationLine(serial, Nominals(true, 1.01)));
  ASSERT_EQ(store_->RecordUpload(c, kNoon + 1, pro.upload), StoreResult::kOk);
  // A plain K4 (HR constants zero) and a second Pro.
  Upload(kCalStation, CalibrationLine(serial + 1, Nominals(false, 0.99)), kNoon + 2);
  Upload(kCalStation, CalibrationLine(serial + 2, Nominals(true, 1.00)), kNoon + 3);

  DeviceView device;
  ASSERT_TRUE(queries_->Device(serial, &device)) << queries_->error();
  EXPECT_TRUE(device.serial_allocated);
  ASSERT_EQ(device.macs.size(), 1u);
  EXPECT_EQ(device.macs[0].mac, mac);
  bool found = false;
  uint64_t owner = 0;
  ASSERT_TRUE(queries_->DeviceOfMac(mac, &found, &owner));
  EXPECT_TRUE(found);
  EXPECT_EQ(owner, serial);
  // Only the first unit's calibration belongs to this serial.
  ASSERT_EQ(device.calibrations.size(), 1u);
  const CalibrationView& cal = device.calibrations[0];
  EXPECT_EQ(cal.meter_name, "HEWLETT-PACKARD,34401A,0,11-5-2");
  EXPECT_EQ(cal.meter_serial, "CAL 7");
  ASSERT_EQ(cal.constants.size(), 41u);
  // Constants are listed by position. DAC0 Offset reads 101 at scale 1.01, so its nominal is 100.
  const ConstantValue& dac_offset = cal.constants[33];
  EXPECT_EQ(dac_offset.name, "DAC0 Offset");
  EXPECT_DOUBLE_EQ(dac_offset.value, 101.0);
  EXPECT_DOUBLE_EQ(dac_offset.low, -200.0);  // judged by size: within twice the nominal
  EXPECT_DOUBLE_EQ(dac_offset.high, 200.0);
  // A negative nominal flips the bounds: 1.01 times -92.6 is the low end and 0.99 times it the
  // high end.
  EXPECT_NEAR(cal.constants[36].low, -92.6 * 1.01, 1e-9);  // "Temp Slope", 1 %
  EXPECT_NEAR(cal.constants[36].high, -92.6 * 0.99, 1e-9);
  // Position 16 is an HR constant, counted only from the two Pros below, and here it is judged
  // against its window.
  EXPECT_TRUE(cal.constants[16].judged);

  std::vector<ConstantStats> stats;
  ASSERT_TRUE(queries_->Statistics({}, &stats)) << queries_->error();
  ASSERT_EQ(stats.size(), 41u);
  // HS constants come from all three units; HR constants only from the two Pros.
  EXPECT_EQ(stats[0].count, 3);
  EXPECT_EQ(stats[16].count, 2);
  const ConstantStats& center = stats[2];  // "HS 10.0V Center", nominal 33523
  EXPECT_NEAR(center.mean, 33523.0, 1e-6);
  // The three values are 0.99, 1.00 and 1.01 times nominal, so the mean is the nominal. The sample
  // sigma divides by n - 1 = 2 and is 1 % of it: sqrt(2 * 335.23^2 / 2) = 335.23.
  EXPECT_NEAR(center.sigma, 335.23, 1e-6);
  EXPECT_DOUBLE_EQ(center.min, 33523.0 * 0.99);
  EXPECT_DOUBLE_EQ(center.max, 33523.0 * 1.01);
  ASSERT_TRUE(center.has_cpk);
  // Cpk is the distance from the mean to the nearer window edge over three sigma. With a window 5
  // % either side of the nominal, that distance is 0.05 * 33523.
  EXPECT_NEAR(center.cpk, 0.05 * 33523.0 / (3 * 335.23), 1e-9);
  const ConstantStats& hr_center = stats[18];
  // HR constants average only the two Pros, at 1.01 and 1.00, so the mean is 1.005 times the
  // nominal.
  EXPECT_NEAR(hr_center.mean, 33523.0 * 1.005, 1e-6);

  std::vector<SeriesPoint> series;
  // The series of constant 16 holds only the two Pros. Its first point is serial + 2, the Pro
  // uploaded last.
  ASSERT_TRUE(queries_->Series(16, 10, &series));
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].device, serial + 2);
}

TEST_P(ResultsTest, DerivingAgainFromTheStoredUploadsGivesTheSameResults) {
  // Device 7 fails, passes a day later at the calibration station and warns at the final station.
  // With a serial-less fatal run and two calibrations beside it, the rebuild must reproduce runs,
  // units and calibration records.
  Upload(kCalStation, "test 0x" + Hex(7) + " {A : Passed : ;B : Error : x}", kNoon);
  Upload(kCalStation, "test 0x" + Hex(7) + " {A : Passed : ;B : Passed : }", kNoon + kDayMs);
  Upload(kFinalStation, "qtest 0x" + Hex(7) + " {A : Warning : w}", kNoon + kDayMs + 5);
  Upload(kCalStation, "test 0x" + Hex(0) + " {A : Fatal : f}", kNoon + 9);
  Upload(kCalStation, CalibrationLine(7, Nominals(true, 1.02)), kNoon + 10);
  Upload(kCalStation, CalibrationLine(8, Nominals(false, 0.97)), kNoon + kDayMs);
  std::string live = Report(ReportFormat::kJson);
  ASSERT_TRUE(
      db_.Exec("BEGIN;" +
               ResultsRebuildScript(GetParam() == StoreKind::kPostgres ? SqlDialect::kPostgres
                                                                       : SqlDialect::kSqlite) +
               "COMMIT;"));
  Reconnect();
  EXPECT_EQ(Report(ReportFormat::kJson), live);
  // "runs":2 shows the JSON holds the first-day calibration yield row with its two runs, so the
  // two reports are not both empty.
  EXPECT_NE(live.find("\"runs\":2"), std::string::npos) << live;
}

TEST_P(ResultsTest, ADatabaseWrittenBeforeTheModelIsMigratedWithItsUploads) {
  // The fixture's store and link are closed; this test works on a separate database.
  store_.reset();
  link_.reset();
  TestDatabase old(GetParam());
  // Only the first migration step is applied, and the version table is set to 1 by hand, which
  // gives the layout from before the results model.
  ASSERT_TRUE(old.Exec(GetParam() == StoreKind::kPostgres ? PostgresMigrations()[0].sql
                                                          : SqliteMigrations()[0].sql));
  ASSERT_TRUE(
      old.Exec("CREATE TABLE schema_version(version INTEGER NOT NULL);"
               "INSERT INTO schema_version(version) VALUES(1);"));
  // Two uploads of one device, 100 s apart: the first fails at Vmux and the second passes. So the
  // migrated data must show one retest that ends passed.
  ASSERT_TRUE(old.Exec(
      "INSERT INTO connections(id, station, module, version, peer, opened_at) VALUES "
      "(1, '00001702', 'ProvarK4', '0.65', 'p', 0);"
      "INSERT INTO uploads(id, kind, device, connection, received_at, line) VALUES "
      "(1, 'test', 520010002, 1, 1765540800000, 'l'), (2, 'test', 520010002, 1, 1765540900000, "
      "'l');"
      "INSERT INTO upload_rows(upload, position, name, status, details, value) VALUES "
      "(1, 1, 'Vmux', 'Fatal', 'VM+ high', ''), (2, 1, 'Vmux', 'Passed', '', '');"));
  // Opening the store on this database must derive the retest and the failure from the inserted
  // uploads, as the queries below check.
  auto store = old.Open();
  ASSERT_TRUE(store);
  std::string error;
  auto link = OpenReadOnlyLink(old.db(), &error);
  ASSERT_TRUE(link) << error;
  ResultsQueries queries(link.get());
  std::vector<RetestRow> retests;
  ASSERT_TRUE(queries.Retests({}, &retests)) << queries.error();
  ASSERT_EQ(retests.size(), 1u);
  EXPECT_EQ(retests[0].device, 520010002u);
  EXPECT_TRUE(retests[0].last_passed);
  std::vector<FailureRow> failures;
  ASSERT_TRUE(queries.Failures({}, &failures));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "Vmux");
}

// A database at the model's own step is given the steps after it: the index that finds the
// retested units of a window without reading every unit.
TEST_P(ResultsTest, ADatabaseAtTheModelsStepGetsTheIndexOfRetestedUnits) {
  store_.reset();
  link_.reset();
  // Drops the retest index and sets the version back to the results step, the state of a database
  // last written at that step.
  ASSERT_TRUE(db_.Exec("DROP INDEX units_retested; UPDATE schema_version SET version = " +
                       std::to_string(kResultsSchemaVersion)));
  const bool postgres = GetParam() == StoreKind::kPostgres;
  // Links keep their statements by the text's address: texts that live as long as the test.
  static const std::string kIndexes[] = {
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'units_retested'",
      "SELECT COUNT(*) FROM pg_indexes WHERE indexname = 'units_retested'"};
  static const std::string kVersion = "SELECT version FROM schema_version";
  // Reads the index count and schema version over a short-lived link, then closes it, so no link
  // is left open while the store opens the database.
  auto index_and_version = [&] {
    Reconnect();
    int64_t indexes = -1, version = -1;
    EXPECT_TRUE(
        link_->Run(kIndexes[postgres ? 1 : 0], {}, [&](const SqlRow& r) { indexes = r.Int(0); }));
    EXPECT_TRUE(link_->Run(kVersion, {}, [&](const SqlRow& r) { version = r.Int(0); }));
    link_.reset();
    return std::make_pair(indexes, version);
  };
  // Before the store is opened, the index is absent and the version is at the results step.
  EXPECT_EQ(index_and_version(), std::make_pair(int64_t{0}, int64_t{kResultsSchemaVersion}));
  store_ = db_.Open();
  ASSERT_TRUE(store_);
  // The migration list must go past the results step. Opening the store must bring the version to
  // the last step and recreate the index.
  const int latest = LatestSchemaVersion(postgres ? PostgresMigrations() : SqliteMigrations());
  EXPECT_GT(latest, kResultsSchemaVersion);
  EXPECT_EQ(index_and_version(), std::make_pair(int64_t{1}, int64_t{latest}));
  // Device 0x1efeb9ff uploads an error and then a pass, and Retests must report it as one retested
  // unit with two runs.
  Upload(kCalStation, "test 0x000000001efeb9ff {Vmux : Error : high}", kNoon);
  Upload(kCalStation, "test 0x000000001efeb9ff {Vmux : Passed : }", kNoon + 1000);
  Reconnect();
  std::vector<RetestRow> retests;
  ASSERT_TRUE(queries_->Retests({}, &retests)) << queries_->error();
  ASSERT_EQ(retests.size(), 1u);
  EXPECT_EQ(retests[0].runs, 2);
}

// A database of the first results model (step 2: Warning counted as passing, default serials
// merged, texts escaped on PostgreSQL) is rebuilt by step 3, which reports its progress.
TEST_P(ResultsTest, TheMigrationRebuildsWhatTheFirstResultsModelStoredWrongly) {
  store_.reset();
  link_.reset();
  TestDatabase old(GetParam());
  const bool postgres = GetParam() == StoreKind::kPostgres;
  // The first migration step, a version of 2 and placeholder runs and units tables stand for the
  // first results model, which step 3 must replace.
  ASSERT_TRUE(old.Exec(postgres ? PostgresMigrations()[0].sql : SqliteMigrations()[0].sql));
  ASSERT_TRUE(old.Exec(
      "CREATE TABLE schema_version(version INTEGER NOT NULL);"
      "INSERT INTO schema_version(version) VALUES(2);"
      // What the first model left (its shape does not matter: step 3 replaces it).
      "CREATE TABLE runs(id INTEGER, failed_details TEXT);"
      "INSERT INTO runs VALUES (1, 'C:\\\\temp');"
      "CREATE TABLE units(id INTEGER);"
      "INSERT INTO connections(id, station, module, version, peer, opened_at) VALUES "
      "(1, '00001703', 'ProvarK4', '0.65', 'p', 0);"
      "INSERT INTO uploads(id, kind, device, connection, received_at, line) VALUES "
      "(1, 'qtest', 520010000, 1, 1765540800000, 'l'), (2, 'qtest', 520010000, 1, "
      "1765540900000, 'l'), (3, 'qtest', 520010417, 1, 1765540900000, 'l');"
      "INSERT INTO upload_rows(upload, position, name, status, details, value) VALUES "
      "(1, 1, 'Serial Number', 'Warning', 'Default Serial: 520010000', ''), "
      "(2, 1, 'Serial Number', 'Warning', 'Default Serial: 520010000', ''), "
      "(3, 1, 'Firmware', 'Passed', " +
      std::string(postgres ? "decode('433a5c74656d705c78', 'hex')" : "X'433A5C74656D705C78'") +
      ", '');"));
  std::vector<std::string> progress;
  StoreOptions options;
  // Collects, in order, every progress text the store reports while opening.
  options.progress = [&](const std::string& text) { progress.push_back(text); };
  auto store = old.Open(options);
  ASSERT_TRUE(store);
  ASSERT_FALSE(progress.empty());
  // The first text names the results step and its place as 1 of the steps to run.
  EXPECT_NE(progress[0].find("schema step " + std::to_string(kResultsSchemaVersion) + " (1/"),
            std::string::npos)
      << progress[0];
  std::string error;
  auto link = OpenCheckedReadOnlyLink(old.db(), &error);
  ASSERT_TRUE(link) << error;
  ResultsQueries queries(link.get());
  std::vector<YieldRow> yield;
  ASSERT_TRUE(queries.Yield({}, &yield)) << queries.error();
  ASSERT_EQ(yield.size(), 1u);
  EXPECT_EQ(yield[0].units, 3);  // the two default-serial runs are two units
  EXPECT_EQ(yield[0].first_passed, 1);
  DeviceView device;
  ASSERT_TRUE(queries.Device(520010417, &device)) << queries.error();
  ASSERT_EQ(device.runs.size(), 1u);
  ASSERT_EQ(device.runs[0].rows.size(), 1u);
  EXPECT_EQ(device.runs[0].rows[0].details, "C:\\temp\\x");
}

// Every station logs in with the same code: its peer address tells it apart, named by the
// configuration (the longest matching subnet wins); a unit retested and failing again counts
// once among failures, by its first failing run.
TEST_P(ResultsTest, StationsAreToldApartByAddressAndAUnitFailsOnceInTheParetoByUnits) {
  // All three stations log in with the same code and differ only in peer address.
  const StationConnection cal1{"00001702", "ProvarK4", "0.65", "10.4.0.21:5000"};
  const StationConnection cal2{"00001702", "ProvarK4", "0.65", "10.4.0.22:5001"};
  const StationConnection final_b{"00001702", "ProvarK4", "0.65", "10.4.1.7:5002"};
  const std::string fail = " {A : Passed : ;B : Error : short}";
  for (int i = 0; i < 3; ++i) Upload(cal1, "test 0x" + Hex(201) + fail, kNoon + i);  // retested
  Upload(cal2, "test 0x" + Hex(202) + fail, kNoon + 10);
  Upload(cal2, "test 0x" + Hex(203) + " {A : Passed : }", kNoon + 11);
  Upload(final_b, "qtest 0x" + Hex(201) + " {A : Fatal : gone}", kNoon + 12);
  Upload(final_b, "qtest 0x" + Hex(0) + " {A : Fatal : gone}", kNoon + 13);
  Upload(final_b, "qtest 0x" + Hex(0) + " {A : Fatal : gone}", kNoon + 14);  // two devices

  StationNames names;
  std::string error;
  ASSERT_TRUE(names.Add("10.4.0.21", "Calibration 1", &error)) << error;
  ASSERT_TRUE(names.Add("10.4.0.0/16", "Calibration line", &error)) << error;
  ASSERT_TRUE(names.Add("10.4.1.0/24", "Final line B", &error)) << error;
  // Each case filters by station name or address and by plan. It gives the expected totals of
  // units, first passes and runs, and the failing units and runs of rows B and A.
  struct Case {
    const char* station;
    const char* plan;
    int64_t units, first_passed, runs, b_units, b_runs, a_units;
  } cases[] = {
      {"", "", 6, 1, 8, 2, 4, 3},
      {"Calibration 1", "", 1, 0, 3, 1, 3, 0},
      {"10.4.0.22", "", 2, 1, 2, 1, 1, 0},
      {"Calibration line", "", 2, 1, 2, 1, 1, 0},  // 10.4.0.21 has a name of its own
      {"Final line B", "", 3, 0, 3, 0, 0, 3},
      {"", "qtest", 3, 0, 3, 0, 0, 3},
      {"Calibration 1", "qtest", 0, 0, 0, 0, 0, 0},
  };
  // Unfiltered there are six units: 201 on each of two lines, 202, 203, and two serial-less runs.
  // There is one first pass (203) and eight runs. B fails 4 runs but only 2 units, because 201's
  // three runs form one unit.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.station) + "/" + c.plan);
    ResultsFilter filter;
    filter.names = &names;
    filter.station = c.station;
    filter.plan = c.plan;
    std::vector<YieldRow> yield;
    std::vector<FailureRow> failures;
    ASSERT_TRUE(queries_->Yield(filter, &yield)) << queries_->error();
    ASSERT_TRUE(queries_->Failures(filter, &failures)) << queries_->error();
    // The yield rows are summed over every day, station and plan the filter leaves.
    YieldRow sum;
    for (const YieldRow& y : yield) {
      sum.units += y.units;
      sum.first_passed += y.first_passed;
      sum.runs += y.runs;
    }
    EXPECT_EQ(sum.units, c.units);
    EXPECT_EQ(sum.first_passed, c.first_passed);
    EXPECT_EQ(sum.runs, c.runs);
    FailureRow b, a;
    // Each failure row is copied into b or a by name; every name other than B goes to a.
    for (const FailureRow& f : failures) (f.name == "B" ? b : a) = f;
    EXPECT_EQ(b.units, c.b_units);
    EXPECT_EQ(b.count, c.b_runs);
    EXPECT_EQ(a.units, c.a_units);
    // The report agrees with the queries on every figure.
    ResultsReport report;
    ASSERT_TRUE(BuildReport(queries_.get(), filter, &report));
    int64_t report_units = 0;
    for (const YieldRow& y : report.yield) report_units += y.units;
    EXPECT_EQ(report_units, c.units);
  }
  // Label gives a configured name with the address in parentheses, and the bare address when no
  // entry matches.
  EXPECT_EQ(names.Label("10.4.0.21"), "Calibration 1 (10.4.0.21)");
  EXPECT_EQ(names.Label("10.4.0.22"), "Calibration line (10.4.0.22)");
  EXPECT_EQ(names.Label("192.168.1.1"), "192.168.1.1");
}

// A day is a day of the line's time zone: at UTC+8 a run at 20:00 UTC belongs to the next day,
// and setting the zone derives every stored day again.
TEST_P(ResultsTest, DaysFollowTheLinesTimeZone) {
  const int64_t evening = kDay * kDayMs + 20 * 3600000;  // 20:00 UTC, 04:00 the next day at +8
  Upload(kCalStation, "test 0x" + Hex(301) + " {A : Passed : }", evening);
  std::vector<YieldRow> yield;
  ASSERT_TRUE(queries_->Yield({}, &yield));
  ASSERT_EQ(yield.size(), 1u);
  // With no zone set, days are taken in UTC.
  EXPECT_EQ(yield[0].day, kDay);

  LineZone zone;
  std::string error;
  ASSERT_TRUE(LoadLineZone("Asia/Shanghai", &zone, &error)) << error;
  EXPECT_EQ(zone.OffsetAt(evening), 8 * 3600000);
  EXPECT_EQ(zone.Day(evening), kDay + 1);
  EXPECT_EQ(zone.TimeText(evening), "2025-12-13 04:00:00");
  // DayStart gives a local day's midnight in UTC milliseconds. Local midnight at +8 is 8 hours
  // before UTC midnight of the same date.
  EXPECT_EQ(zone.DayStart(kDay + 1), (kDay + 1) * kDayMs - 8 * 3600000);
  auto writer = OpenWritableLink(db_.db(), &error);
  ASSERT_TRUE(writer) << error;
  bool changed = false;
  // Applying the zone rewrites the stored days through a writable link and reports whether
  // anything changed.
  ASSERT_TRUE(ApplyLineZone(writer.get(), zone, &changed)) << writer->error();
  EXPECT_TRUE(changed);
  ASSERT_TRUE(ApplyLineZone(writer.get(), zone, &changed));
  EXPECT_FALSE(changed);  // the same zone again: nothing to derive
  Reconnect();
  ASSERT_TRUE(queries_->Yield({}, &yield));
  ASSERT_EQ(yield.size(), 1u);
  EXPECT_EQ(yield[0].day, kDay + 1);
  // A new upload is counted on its local day as well.
  Upload(kCalStation, "test 0x" + Hex(302) + " {A : Passed : }", evening + 1);
  ASSERT_TRUE(queries_->Yield({}, &yield));
  ASSERT_EQ(yield.size(), 1u);
  // The new run falls on the same local day, which gives one yield row with two units.
  EXPECT_EQ(yield[0].units, 2);
  LineZone stored;
  ASSERT_TRUE(queries_->Zone(&stored));
  EXPECT_EQ(stored.name, "Asia/Shanghai");
  // An unknown zone name fails to load.
  EXPECT_FALSE(LoadLineZone("Mars/Olympus", &zone, &error));
}

// StoreKindName names each instance after its store kind.
INSTANTIATE_TEST_SUITE_P(Stores, ResultsTest,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         StoreKindName);

TEST(ResultsReportTest, FormatsShowYieldShareAndCpkAndEscapeTexts) {
  ResultsReport report;
  // Three units, two passing at first and all three at last: 66.7% and 100.0% in the table, 0.6667
  // and 1.0000 in the CSV.
  report.yield.push_back(YieldRow{kDay, "00001702", "127.0.0.1", "test", 3, 2, 3, 4, 3});
  // A name with a comma and quotes: the CSV quotes the field and doubles the inner quotes, and the
  // JSON escapes them with backslashes.
  report.failures.push_back(FailureRow{"Vmux, high \"VM+\"", 3, 0.75});
  report.failures.push_back(FailureRow{"DAC Test", 1, 0.25});
  ConstantStats s;
  s.name = "DAC0 Slope";
  s.low = 12540;
  s.high = 13860;
  s.min = 13100;
  s.max = 13300;
  // Four values, 20000 as their summed squared deviation, and mean 13200, the window's centre, so
  // both edges are 660 away.
  FinishStats(4, 0, 2 * 100.0 * 100.0 + 0, 13200, &s);
  report.constants.push_back(s);

  std::string table = FormatReport(report, ReportFormat::kTable);
  EXPECT_NE(table.find("66.7%"), std::string::npos) << table;
  EXPECT_NE(table.find("100.0%"), std::string::npos) << table;
  EXPECT_NE(table.find("75.0%"), std::string::npos) << table;
  std::string csv = FormatReport(report, ReportFormat::kCsv);
  // The station column shows the address, because the station has no name, and the test plan shows
  // as calibration.
  EXPECT_NE(csv.find("2025-12-12,127.0.0.1,127.0.0.1,calibration,3,0.6667,1.0000,4,3"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\"Vmux, high \"\"VM+\"\"\",3,0.7500"), std::string::npos) << csv;
  std::string json = FormatReport(report, ReportFormat::kJson);
  EXPECT_NE(json.find("\"row\":\"Vmux, high \\\"VM+\\\"\""), std::string::npos) << json;
  // sigma = sqrt(20000 / 3); Cpk = 660 / (3 sigma).
  char cpk[32];
  // %.10g is the precision the JSON writer must use for the Cpk.
  std::snprintf(cpk, sizeof cpk, "\"cpk\":%.10g", 660.0 / (3 * std::sqrt(20000.0 / 3)));
  EXPECT_NE(json.find(cpk), std::string::npos) << json;
}

// The room a constant's values left in its window, and how a Cpk is graded.
TEST(ResultsReportTest, RoomInTheWindowAndTheCpksGrade) {
  struct Room {
    double min, max, room;
  } rooms[] = {
      // The window is 12540 ... 13860, 1320 wide.
      {13100, 13300, 560.0 / 1320}, {12600, 13800, 60.0 / 1320},  {12540, 13000, 0.0},
      {12500, 13000, -40.0 / 1320}, {13000, 13926, -66.0 / 1320},
  };
  // Room is the smaller of min - low and high - max, over the window width. For 13100 ... 13300
  // both sides leave 560, and values beyond an edge give a negative room.
  for (const Room& r : rooms) {
    ConstantStats s;
    s.low = 12540;
    s.high = 13860;
    s.min = r.min;
    s.max = r.max;
    EXPECT_NEAR(WindowRoom(s), r.room, 1e-9) << r.min << " " << r.max;
  }
  struct Grade {
    double cpk;
    CpkGrade grade;
  } grades[] = {{2.0, CpkGrade::kCapable},     {1.33, CpkGrade::kCapable},
                {1.329, CpkGrade::kMarginal},  {1.0, CpkGrade::kMarginal},
                {0.999, CpkGrade::kIncapable}, {-0.5, CpkGrade::kIncapable}};
  // A Cpk of 1.33 or more is capable, 1.0 up to below 1.33 is marginal, and below 1.0 is
  // incapable.
  for (const Grade& g : grades) EXPECT_EQ(GradeCpk(g.cpk), g.grade) << g.cpk;
}

// Station texts reach a terminal with control bytes escaped, and a spreadsheet without formulas.
TEST(ResultsReportTest, TextsAreSafeOnTheTerminalAndInASpreadsheet) {
  ResultsReport report;
  // A name made of escape sequences, a carriage return and a C1 byte. The literal is split so that
  // the hex escape \x9b does not take in the digits of the following "31m".
  report.failures.push_back(
      FailureRow{"\x1b]0;owned\x07\x1b[2J\rFake \x9b"
                 "31m",
                 2, 0.5});
  report.failures.push_back(FailureRow{"=HYPERLINK(\"http://x\")", 1, 0.25});
  report.failures.push_back(FailureRow{"+1+2", 1, 0.125});
  report.failures.push_back(FailureRow{"-3.5", 1, 0.0625});
  report.failures.push_back(FailureRow{"@SUM(A1)", 1, 0.0625});
  report.failures.push_back(FailureRow{"Temp \xE9t\xE9", 1, 0.0625});
  std::string table = FormatReport(report, ReportFormat::kTable);
  // The table holds none of those bytes raw; each appears as \xNN text, and the C1 byte is not
  // re-encoded as UTF-8 either.
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_EQ(table.find('\r'), std::string::npos) << table;
  EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
  EXPECT_EQ(table.find("\xC2\x9B"), std::string::npos) << table;  // C1 CSI, as UTF-8
  EXPECT_NE(table.find("\\x1B]0;owned\\x07\\x1B[2J\\x0DFake \\x9B31m"), std::string::npos) << table;
  // Latin-1 bytes show as their UTF-8 encoding, in the table and in the CSV.
  EXPECT_NE(table.find("Temp \xC3\xA9t\xC3\xA9"), std::string::npos) << table;  // UTF-8
  std::string csv = FormatReport(report, ReportFormat::kCsv);
  // In the CSV, a text starting with =, + or @ gets a leading apostrophe and is quoted when it
  // holds quotes. A text that reads as a plain number, such as -3.5, is left as it is.
  EXPECT_NE(csv.find("\n\"'=HYPERLINK(\"\"http://x\"\")\",1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n'+1+2,1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n-3.5,1,"), std::string::npos) << csv;  // a plain number stays one
  EXPECT_NE(csv.find("\n'@SUM(A1),1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\nTemp \xC3\xA9t\xC3\xA9,1,"), std::string::npos) << csv;
  // One section per table, each named; --table gives one table alone.
  EXPECT_EQ(csv.rfind("# yield\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("\n\n# failures\nfirst_failing_row,count,share,units,unit_share\n"),
            std::string::npos)
      << csv;
  // Setting report.table to one section's name prints that table alone, with its header and
  // without any section marker.
  report.table = "failures";
  csv = FormatReport(report, ReportFormat::kCsv);
  EXPECT_EQ(csv.rfind("first_failing_row,count,share,units,unit_share\n", 0), 0u) << csv;
  EXPECT_EQ(csv.find('#'), std::string::npos) << csv;
  EXPECT_EQ(csv.find("day,"), std::string::npos) << csv;
}

TEST(ResultsReportTest, AMissingDatabaseIsAnErrorAndIsNotCreated) {
  // RunReport returns 1 for a database file that does not exist and leaves no file behind. The bad
  // month then gives 2 even though the file is still missing, so the options are checked before
  // the file is opened.
  TempDir dir;
  ReportOptions options;
  options.db = dir.File("typo.db");
  EXPECT_EQ(RunReport(options, StationNames{}), 1);
  EXPECT_FALSE(std::filesystem::exists(options.db));
  options.since = "2025-13-01";
  EXPECT_EQ(RunReport(options, StationNames{}), 2);
}

}  // namespace
}  // namespace provar::testserver
