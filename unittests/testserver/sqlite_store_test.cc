/*
 * Tests the SQLite result store opened by OpenSqliteStore on a file in a temporary directory. Each
 * test opens a station connection first and passes its id to serial and MAC allocation, upload
 * recording and history lookups. Several tests drop the store, reopen the same file and check what
 * it reads back. Preset edits the file through the sqlite3 C API only while store_ is released.
 * The concurrency test shares one store_ across threads.
 */
#include "testserver/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include "testserver/request_line.h"
#include "unittests/testserver/temp_dir.h"

namespace provar::testserver {
namespace {

// Every fixture connection opens as this station, so the upload test expects History to report
// "00001702" as an upload's station.
const StationConnection kStation{"00001702", "ProvarK4", "0.65", "127.0.0.1:40000"};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // A failed ASSERT_TRUE returns only from this helper: store_ stays null and the test body still
  // runs.
  void Open() {
    std::string error;
    store_ = OpenSqliteStore(dir_.File("store.db"), &error);
    ASSERT_TRUE(store_) << error;
  }
  // Uses EXPECT rather than ASSERT so it can return a value; a failed open yields connection id 0.
  int64_t Connect() {
    int64_t connection = 0;
    EXPECT_EQ(store_->OpenConnection(kStation, 1000, &connection), StoreResult::kOk);
    return connection;
  }
  // Writes straight into the file, as if the ranges had been used up to `value`.
  void Preset(const char* table, uint64_t value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.File("store.db").c_str(), &db), SQLITE_OK);
    std::string sql = std::string("INSERT INTO ") + table + " VALUES(" + std::to_string(value) +
                      ", 1, " + (std::string(table) == "macs" ? "NULL, " : "") + "0)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  TempDir dir_;
  std::unique_ptr<ResultStore> store_;
};

TEST_F(StoreTest, AllocatesFromTheStartOfEachRangeInOrder) {
  int64_t c = Connect();
  uint64_t a = 0, b = 0, m1 = 0, m2 = 0;
  ASSERT_EQ(store_->AllocateSerial(c, 2000, &a), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateSerial(c, 2001, &b), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateMac(c, 2002, &m1), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateMac(c, 2003, &m2), StoreResult::kOk);
  EXPECT_EQ(a, kFirstSerial);
  EXPECT_EQ(b, kFirstSerial + 1);
  EXPECT_EQ(m1, kFirstMac);
  EXPECT_EQ(m2, kFirstMac + 1);
}

TEST_F(StoreTest, RangesEndAtTheirLastValue) {
  int64_t c = Connect();
  // The store is released before the file is written and reopened afterwards, so the preset rows
  // are read from the file.
  store_.reset();
  // One below the last serial leaves exactly one serial, kLastSerial; the MAC range is preset at
  // its last value, so none is left.
  Preset("serials", kLastSerial - 1);
  Preset("macs", kLastMac);
  Open();
  uint64_t serial = 0;
  ASSERT_EQ(store_->AllocateSerial(c, 1, &serial), StoreResult::kOk);
  EXPECT_EQ(serial, kLastSerial);
  // 77 is a sentinel: an exhausted range must leave the output untouched.
  uint64_t again = 77;
  EXPECT_EQ(store_->AllocateSerial(c, 1, &again), StoreResult::kExhausted);
  EXPECT_EQ(again, 77u);
  uint64_t mac = 77;
  EXPECT_EQ(store_->AllocateMac(c, 1, &mac), StoreResult::kExhausted);
  EXPECT_EQ(mac, 77u);
}

TEST_F(StoreTest, AllocationsSurviveReopeningAndAreNeverRepeated) {
  int64_t c = Connect();
  std::set<uint64_t> serials;
  for (int i = 0; i < 5; ++i) {
    uint64_t s = 0;
    ASSERT_EQ(store_->AllocateSerial(c, i, &s), StoreResult::kOk);
    serials.insert(s);
  }
  // Dropping and reopening the store shows the next serial is continued from the file.
  store_.reset();
  Open();
  uint64_t next = 0;
  ASSERT_EQ(store_->AllocateSerial(Connect(), 9, &next), StoreResult::kOk);
  EXPECT_EQ(serials.count(next), 0u);
  EXPECT_EQ(next, *serials.rbegin() + 1);
  StoreContents contents;
  ASSERT_EQ(store_->Contents(&contents), StoreResult::kOk);
  // Five serials before reopening plus one after make six rows.
  EXPECT_EQ(contents.serials.size(), 6u);
}

TEST_F(StoreTest, ConcurrentAllocationsAreUnique) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens its own connection on the shared store_, and Connect's EXPECT then runs on
    // that thread.
    threads.emplace_back([&, t] {
      int64_t c = Connect();
      for (int i = 0; i < kEach; ++i) {
        uint64_t v = 0;
        // Failed allocations are not recorded, so the per-thread size check below catches them.
        if (store_->AllocateMac(c, i, &v) == StoreResult::kOk) got[t].push_back(v);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& values : got) {
    EXPECT_EQ(values.size(), static_cast<size_t>(kEach));
    all.insert(values.begin(), values.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), kFirstMac);
  // With 8×10 = 80 distinct values from kFirstMac, the last being kFirstMac + 79 means no gaps.
  EXPECT_EQ(*all.rbegin(), kFirstMac + kThreads * kEach - 1);
}

TEST_F(StoreTest, UploadsKeepRowsAndGiveTheConnectionsMacItsDevice) {
  int64_t c = Connect();
  uint64_t mac = 0;
  ASSERT_EQ(store_->AllocateMac(c, 5, &mac), StoreResult::kOk);  // device not known yet
  // The quote and the semicolon inside B's details must come back intact.
  Request test = ParseRequest("test 0x000000001efeb999 {A : Passed : ;B : Error : it's; broken}");
  Request cal = ParseRequest("cal 0x000000001efeb999 {K0:1.500000000;Meter Name: HP34401A}");
  ASSERT_EQ(store_->RecordUpload(c, 6, test.upload), StoreResult::kOk);
  ASSERT_EQ(store_->RecordUpload(c, 7, cal.upload), StoreResult::kOk);

  DeviceHistory history;
  ASSERT_EQ(store_->History(0x1efeb999, &history), StoreResult::kOk);
  EXPECT_FALSE(history.serial_allocated);
  ASSERT_EQ(history.macs.size(), 1u);
  EXPECT_EQ(history.macs[0].value, mac);
  ASSERT_EQ(history.uploads.size(), 2u);
  EXPECT_EQ(history.uploads[0].kind, UploadKind::kTest);
  EXPECT_EQ(history.uploads[0].time_ms, 6);
  EXPECT_EQ(history.uploads[0].station, "00001702");
  ASSERT_EQ(history.uploads[0].rows.size(), 2u);
  EXPECT_EQ(history.uploads[0].rows[1].details, "it's; broken");
  EXPECT_EQ(history.uploads[1].rows[1].value, "HP34401A");
  // A device with no records gives kNotFound.
  EXPECT_EQ(store_->History(123, &history), StoreResult::kNotFound);
}

TEST_F(StoreTest, SerialAllocatedOnAConnectionOwnsItsLaterMac) {
  int64_t c = Connect();
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(store_->AllocateSerial(c, 1, &serial), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateMac(c, 2, &mac), StoreResult::kOk);
  DeviceHistory history;
  // Looking up by the allocated serial finds the MAC taken later on the same connection.
  ASSERT_EQ(store_->History(serial, &history), StoreResult::kOk);
  EXPECT_TRUE(history.serial_allocated);
  EXPECT_EQ(history.serial_record.time_ms, 1);
  ASSERT_EQ(history.macs.size(), 1u);
  EXPECT_EQ(history.macs[0].value, mac);
  EXPECT_TRUE(history.uploads.empty());
}

TEST_F(StoreTest, TextsWithQuotesAndSqlAreStoredAsTheyCame) {
  int64_t c = Connect();
  Request test =
      ParseRequest("qtest 0x0000000000000001 {x'); DROP TABLE uploads; -- : Passed : \"}");
  ASSERT_EQ(test.kind, RequestKind::kUpload);
  ASSERT_EQ(store_->RecordUpload(c, 1, test.upload), StoreResult::kOk);
  StoreContents contents;
  ASSERT_EQ(store_->Contents(&contents), StoreResult::kOk);
  ASSERT_EQ(contents.uploads.size(), 1u);
  ASSERT_EQ(contents.uploads[0].rows.size(), 2u);
  // The parser cuts the name at the first ';'. "x')" must come back unchanged, and the later
  // Contents call must still succeed, so the SQL text was stored and not executed.
  EXPECT_EQ(contents.uploads[0].rows[0].name, "x')");
}

}  // namespace
}  // namespace provar::testserver
