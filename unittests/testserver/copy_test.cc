// provar-server copy between stores, each way: every row and the results made of them arrive,
// the target hands out the values after the source's last, and a target with data is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/calibration_table.h"
#include "testserver/admin/admin_commands.h"
#include "testserver/admin/copy_command.h"
#include "testserver/protocol/request_line.h"
#include "testserver/results/report.h"
#include "testserver/results/sql.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

using namespace std::string_literals;

// One direction of a copy: the store kind read from and the store kind written to.
struct CopyCase {
  StoreKind from;
  StoreKind to;
};

// Builds the test name suffix, for example "SqliteToPostgres".
std::string CaseName(const ::testing::TestParamInfo<CopyCase>& info) {
  auto name = [](StoreKind kind) { return kind == StoreKind::kSqlite ? "Sqlite" : "Postgres"; };
  return std::string(name(info.param.from)) + "To" + name(info.param.to);
}

// What a command printed on one of its streams.
class Captured {
 public:
  // data_ and size_ are declared before file_, so their initializers run before open_memstream
  // receives their addresses.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // open_memstream updates data_ and size_ on fflush, so the flush must come before they are read.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// Runs the dump command in-process and returns what it printed; a nonzero result reports its error
// text.
std::string Dump(const std::string& db) {
  Captured out, err;
  EXPECT_EQ(RunDump(db, out.file(), err.file()), 0) << err.text();
  return out.text();
}

// The results tables as the report reads them: runs, units, failures, calibrations.
std::string Report(const std::string& db) {
  std::string error;
  std::unique_ptr<SqlLink> link = OpenReadOnlyLink(db, &error);
  EXPECT_TRUE(link) << error;
  // An empty string lets the comparisons fail instead of dereferencing a null link.
  if (!link) return {};
  ResultsQueries queries(link.get());
  ResultsReport report;
  // An empty filter makes the report cover every record.
  EXPECT_TRUE(BuildReport(&queries, {}, &report)) << queries.error();
  return FormatReport(report, ReportFormat::kJson);
}

class CopyTest : public ::testing::TestWithParam<CopyCase> {
 protected:
  void SetUp() override {
    source_ = std::make_unique<TestDatabase>(GetParam().from);
    target_ = std::make_unique<TestDatabase>(GetParam().to);
    SKIP_WITHOUT(*source_);
    SKIP_WITHOUT(*target_);
  }

  // Two stations' worth of a line: serials, MACs, runs that pass and fail (with bytes that are
  // not text), and a calibration.
  void FillSource() {
    // Each station opens its connection 1 ms after the previous one, so the copied rows carry
    // distinct times.
    std::unique_ptr<ResultStore> store = source_->Open();
    ASSERT_TRUE(store);
    for (int station = 0; station < 2; ++station) {
      int64_t c = 0;
      ASSERT_EQ(store->OpenConnection({"00001702", "ProvarK4", "0.65", "10.4.0.21:5000"},
                                      1'780'000'000'000 + station, &c),
                StoreResult::kOk);
      uint64_t serial = 0, mac = 0;
      ASSERT_EQ(store->AllocateSerial(c, 1'780'000'000'100, &serial), StoreResult::kOk);
      ASSERT_EQ(store->AllocateMac(c, 1'780'000'000'200, &mac), StoreResult::kOk);
      char device[24];
      // The device is written as 0x followed by 16 hex digits, the same form the upload lines use.
      std::snprintf(device, sizeof device, "0x%016llx", static_cast<unsigned long long>(serial));
      std::string cal = std::string("cal ") + device + " {";
      for (const CalibrationConstantEntry& k : kCalibrationConstants) {
        // Every constant gets 0.5 for the first station and 1.5 for the second.
        cal += std::string(k.name) + ":" + std::to_string(0.5 + station) + ";";
      }
      cal += "Meter Name: HP34401A;Meter Serial: 3146A12345}";
      // The "s literal keeps the embedded \0 and the byte \xE9 in the string; building it from a
      // plain char pointer would stop at the NUL.
      for (const std::string& line :
           {std::string("test ") + device +
                " {Open Morvane : Passed : Found;Vs : Error : a\0b\xE9}"s,
            std::string("qtest ") + device + " {Open Morvane : Passed : Found}", cal}) {
        Request request = ParseRequest(line);
        ASSERT_EQ(request.kind, RequestKind::kUpload) << line;
        ASSERT_EQ(store->RecordUpload(c, 1'780'000'000'300, request.upload), StoreResult::kOk);
      }
    }
  }

  std::unique_ptr<TestDatabase> source_;
  std::unique_ptr<TestDatabase> target_;
};

INSTANTIATE_TEST_SUITE_P(Stores, CopyTest,
                         ::testing::Values(CopyCase{StoreKind::kSqlite, StoreKind::kSqlite},
                                           CopyCase{StoreKind::kSqlite, StoreKind::kPostgres},
                                           CopyCase{StoreKind::kPostgres, StoreKind::kSqlite},
                                           CopyCase{StoreKind::kPostgres, StoreKind::kPostgres}),
                         CaseName);

TEST_P(CopyTest, EveryRowArrivesAndTheTargetAllocatesAfterTheSource) {
  FillSource();
  std::string dump = Dump(source_->db());
  std::string report = Report(source_->db());
  // The source must hold serial 520010003 before anything is copied.
  ASSERT_NE(dump.find("serial\t520010003\t"), std::string::npos) << dump;
  ASSERT_NE(report.find("\"Vs\""), std::string::npos) << report;  // runs and their failures

  Captured out, err;
  ASSERT_EQ(RunCopy(source_->db(), target_->db(), out.file(), err.file()), 0) << err.text();
  // The copy prints one tab-separated count line per table on its output.
  EXPECT_NE(out.text().find("upload_rows\t92\n"), std::string::npos) << out.text();
  EXPECT_EQ(Dump(target_->db()), dump);
  EXPECT_EQ(Report(target_->db()), report);
  // Dumping the source again checks that copying never wrote to it.
  EXPECT_EQ(Dump(source_->db()), dump);  // the source is only read

  // The target goes on where the source stopped: new values, new ids.
  std::unique_ptr<ResultStore> store = target_->Open();
  ASSERT_TRUE(store);
  int64_t c = 0;
  ASSERT_EQ(store->OpenConnection({"00001702", "ProvarK4", "0.65", "10.4.0.22:5000"}, 1, &c),
            StoreResult::kOk);
  // The two copied connections keep their ids, so a new one must be numbered above them.
  EXPECT_GT(c, 2);
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(store->AllocateSerial(c, 2, &serial), StoreResult::kOk);
  ASSERT_EQ(store->AllocateMac(c, 3, &mac), StoreResult::kOk);
  // Allocation continues after the two serials and MACs that came from the source.
  EXPECT_EQ(serial, kFirstSerial + 2);
  EXPECT_EQ(mac, kFirstMac + 2);
  Request qtest = ParseRequest("qtest 0x000000001efeb914 {Open Morvane : Passed : Found}");
  EXPECT_EQ(store->RecordUpload(c, 4, qtest.upload), StoreResult::kOk);
}

TEST_P(CopyTest, ATargetWithDataIsRefusedAndKeptAsItWas) {
  FillSource();
  Captured first_out, first_err;
  ASSERT_EQ(RunCopy(source_->db(), target_->db(), first_out.file(), first_err.file()), 0)
      << first_err.text();
  std::string before = Dump(target_->db());

  Captured out, err;
  EXPECT_NE(RunCopy(source_->db(), target_->db(), out.file(), err.file()), 0);
  // A second copy onto the filled target fails, names the non-empty connections table and its 2
  // rows, and leaves the target unchanged.
  EXPECT_NE(err.text().find("is not empty (connections: 2 rows)"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("Stop every server of the source first"), std::string::npos)
      << err.text();
  EXPECT_EQ(Dump(target_->db()), before);
}

TEST(CopyCommand, AMissingSourceIsRefusedAndNothingIsMade) {
  TestDatabase source(StoreKind::kSqlite), target(StoreKind::kSqlite);
  Captured out, err;
  EXPECT_NE(RunCopy(source.Missing(), target.db(), out.file(), err.file()), 0);
  EXPECT_NE(err.text().find("cannot read"), std::string::npos) << err.text();
  // A missing source fails with "cannot read" before the target file is created.
  EXPECT_FALSE(std::filesystem::exists(target.db()));
  // Copying a store onto itself is also refused.
  EXPECT_NE(RunCopy(target.db(), target.db(), out.file(), err.file()), 0);
}

}  // namespace
}  // namespace provar::testserver
