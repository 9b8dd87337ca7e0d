// The result store, one table of cases over both back ends (SQLite file, PostgreSQL database).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/os/clock.h"
#include "testserver/protocol/request_line.h"
#include "testserver/results/schema.h"
#include "testserver/store/store_open.h"
#include "unittests/testserver/test_database.h"

namespace provar::testserver {
namespace {

const StationConnection kStation{"00001702", "ProvarK4", "0.65", "127.0.0.1:40000"};

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT(db_);
    Open();
  }
  void Open(const StoreOptions& options = {}) {
    store_.reset();
    store_ = db_.Open(options);
    ASSERT_TRUE(store_);
  }
  int64_t Connect(ResultStore* store = nullptr) {
    int64_t connection = 0;
    EXPECT_EQ((store ? store : store_.get())->OpenConnection(kStation, 1000, &connection),
              StoreResult::kOk);
    return connection;
  }
  // Writes straight into the database, as if the ranges had been used up to `value`.
  void Preset(const char* table, uint64_t value, int64_t connection) {
    std::string sql = std::string("INSERT INTO ") + table + " VALUES(" + std::to_string(value) +
                      ", " + std::to_string(connection) + ", " +
                      (std::string(table) == "macs" ? "NULL, " : "") + "0)";
    ASSERT_TRUE(db_.Exec(sql));
  }

  TestDatabase db_{GetParam()};
  std::unique_ptr<ResultStore> store_;
};

TEST_P(StoreTest, AllocatesFromTheStartOfEachRangeInOrder) {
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

TEST_P(StoreTest, RangesEndAtTheirLastValue) {
  int64_t c = Connect();
  Preset("serials", kLastSerial - 1, c);
  Preset("macs", kLastMac, c);
  uint64_t serial = 0;
  ASSERT_EQ(store_->AllocateSerial(c, 1, &serial), StoreResult::kOk);
  EXPECT_EQ(serial, kLastSerial);
  uint64_t again = 77;
  EXPECT_EQ(store_->AllocateSerial(c, 1, &again), StoreResult::kExhausted);
  EXPECT_EQ(again, 77u);
  uint64_t mac = 77;
  EXPECT_EQ(store_->AllocateMac(c, 1, &mac), StoreResult::kExhausted);
  EXPECT_EQ(mac, 77u);
}

TEST_P(StoreTest, SeveralRangesAreUsedInTheirOrderAndNeverWrapOrRepeat) {
  StoreOptions options;
  options.serial_ranges = {{100, 101}, {50, 51}, {200, 200}};
  Open(options);
  int64_t c = Connect();
  std::vector<uint64_t> got;
  uint64_t value = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(store_->AllocateSerial(c, i, &value), StoreResult::kOk);
    got.push_back(value);
  }
  Open(options);  // a restart in the middle of the second range
  while (store_->AllocateSerial(c, 9, &value) == StoreResult::kOk) got.push_back(value);
  EXPECT_EQ(got, (std::vector<uint64_t>{100, 101, 50, 51, 200}));
  EXPECT_EQ(store_->AllocateSerial(c, 9, &value), StoreResult::kExhausted);
  Open(options);
  EXPECT_EQ(store_->AllocateSerial(c, 9, &value), StoreResult::kExhausted);
  // A block added later is used; the used ones stay used.
  options.serial_ranges.push_back({300, 300});
  Open(options);
  ASSERT_EQ(store_->AllocateSerial(c, 9, &value), StoreResult::kOk);
  EXPECT_EQ(value, 300u);
}

TEST_P(StoreTest, AllocationsSurviveReopeningAndAreNeverRepeated) {
  int64_t c = Connect();
  std::set<uint64_t> serials;
  for (int i = 0; i < 5; ++i) {
    uint64_t s = 0;
    ASSERT_EQ(store_->AllocateSerial(c, i, &s), StoreResult::kOk);
    serials.insert(s);
  }
  Open();
  uint64_t next = 0;
  ASSERT_EQ(store_->AllocateSerial(Connect(), 9, &next), StoreResult::kOk);
  EXPECT_EQ(serials.count(next), 0u);
  EXPECT_EQ(next, *serials.rbegin() + 1);
  StoreContents contents;
  ASSERT_EQ(store_->Contents(&contents), StoreResult::kOk);
  EXPECT_EQ(contents.serials.size(), 6u);
}

// Threads on one store share its writer; two stores on one database are two servers.
TEST_P(StoreTest, ConcurrentAllocationsAreUniqueAlsoAcrossTwoServers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::unique_ptr<ResultStore> second = db_.Open();
  ASSERT_TRUE(second);
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ResultStore* store = t % 2 ? second.get() : store_.get();
      int64_t c = Connect(store);
      for (int i = 0; i < kEach; ++i) {
        uint64_t v = 0;
        if (store->AllocateMac(c, i, &v) == StoreResult::kOk) got[t].push_back(v);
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
  EXPECT_EQ(*all.rbegin(), kFirstMac + kThreads * kEach - 1);
}

// Two servers taking turns, serials and MACs by turns, across the ends of several ranges: each
// server must read where the other left both kinds, in every transaction, and go on in order.
TEST_P(StoreTest, ServersTakingTurnsUseEveryValueOfBothKindsOnceInOrder) {
  StoreOptions options;
  options.serial_ranges = {{100, 102}, {50, 51}, {200, 201}};
  options.mac_ranges = {{7000, 7001}, {9000, 9002}, {8000, 8001}};
  Open(options);
  std::unique_ptr<ResultStore> second = db_.Open(options);
  ASSERT_TRUE(second);
  ResultStore* servers[] = {store_.get(), second.get()};
  const int64_t on[] = {Connect(servers[0]), Connect(servers[1])};
  std::vector<uint64_t> serials, macs;
  for (int turn = 0; turn < 7; ++turn) {
    // One server twice in a row now and then, the other's turn then comes late.
    const int s = (turn % 3 == 2) ? 0 : turn % 2;
    uint64_t value = 0;
    ASSERT_EQ(servers[s]->AllocateSerial(on[s], turn, &value), StoreResult::kOk) << turn;
    serials.push_back(value);
    ASSERT_EQ(servers[1 - s]->AllocateMac(on[1 - s], turn, &value), StoreResult::kOk) << turn;
    macs.push_back(value);
  }
  EXPECT_EQ(serials, (std::vector<uint64_t>{100, 101, 102, 50, 51, 200, 201}));
  EXPECT_EQ(macs, (std::vector<uint64_t>{7000, 7001, 9000, 9001, 9002, 8000, 8001}));
  uint64_t value = 0;
  for (ResultStore* server : servers) {
    EXPECT_EQ(server->AllocateSerial(on[0], 9, &value), StoreResult::kExhausted);
    EXPECT_EQ(server->AllocateMac(on[0], 9, &value), StoreResult::kExhausted);
  }
}

// Requests that arrive together share a transaction; one that fails must not take the others
// with it, nor leave anything of itself behind.
TEST_P(StoreTest, AFailingRequestAmongConcurrentOnesFailsAlone) {
  constexpr int kThreads = 12;
  int64_t c = Connect();
  Request good = ParseRequest("qtest 0x0000000000000005 {A : Passed : }");
  std::vector<StoreResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every third one names a connection that does not exist.
      int64_t connection = t % 3 == 0 ? c + 1000 : c;
      results[t] = t % 2 ? store_->RecordUpload(connection, t, good.upload) : [&] {
        uint64_t v = 0;
        return store_->AllocateSerial(connection, t, &v);
      }();
    });
  }
  for (std::thread& t : threads) t.join();
  size_t good_uploads = 0, good_serials = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], t % 3 == 0 ? StoreResult::kFailed : StoreResult::kOk) << t;
    if (t % 3 != 0) ++(t % 2 ? good_uploads : good_serials);
  }
  StoreContents contents;
  ASSERT_EQ(store_->Contents(&contents), StoreResult::kOk);
  EXPECT_EQ(contents.uploads.size(), good_uploads);
  EXPECT_EQ(contents.serials.size(), good_serials);
}

TEST_P(StoreTest, UploadsKeepRowsAndGiveTheConnectionsMacItsDevice) {
  int64_t c = Connect();
  uint64_t mac = 0;
  ASSERT_EQ(store_->AllocateMac(c, 5, &mac), StoreResult::kOk);  // device not known yet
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
  EXPECT_EQ(store_->History(123, &history), StoreResult::kNotFound);
}

TEST_P(StoreTest, SerialAllocatedOnAConnectionOwnsItsLaterMac) {
  int64_t c = Connect();
  uint64_t serial = 0, mac = 0;
  ASSERT_EQ(store_->AllocateSerial(c, 1, &serial), StoreResult::kOk);
  ASSERT_EQ(store_->AllocateMac(c, 2, &mac), StoreResult::kOk);
  DeviceHistory history;
  ASSERT_EQ(store_->History(serial, &history), StoreResult::kOk);
  EXPECT_TRUE(history.serial_allocated);
  EXPECT_EQ(history.serial_record.time_ms, 1);
  ASSERT_EQ(history.macs.size(), 1u);
  EXPECT_EQ(history.macs[0].value, mac);
  EXPECT_TRUE(history.uploads.empty());
}

TEST_P(StoreTest, TextsAreStoredByteForByteWithQuotesSqlNulAndEightBitBytes) {
  using namespace std::string_literals;
  int64_t c = Connect();
  Upload upload;
  upload.kind = UploadKind::kQuickTest;
  upload.device = 1;
  upload.rows = {{"x'); DROP TABLE uploads; --", "Passed", "\"\0after NUL"s, ""},
                 {"\x01\xB0\xFF", "Error", "\0"s, "\t\r\n\\"}};
  upload.line = "qtest 0x0000000000000001 {\0}"s;
  ASSERT_EQ(store_->RecordUpload(c, 1, upload), StoreResult::kOk);
  StoreContents contents;
  ASSERT_EQ(store_->Contents(&contents), StoreResult::kOk);
  ASSERT_EQ(contents.uploads.size(), 1u);
  ASSERT_EQ(contents.uploads[0].rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const UploadRow& got = contents.uploads[0].rows[i];
    const UploadRow& sent = upload.rows[i];
    EXPECT_EQ(got.name, sent.name) << i;
    EXPECT_EQ(got.status, sent.status) << i;
    EXPECT_EQ(got.details, sent.details) << i;
    EXPECT_EQ(got.value, sent.value) << i;
  }
}

TEST_P(StoreTest, ReadOnlyStoreReadsButWritesNothing) {
  uint64_t serial = 0;
  ASSERT_EQ(store_->AllocateSerial(Connect(), 1, &serial), StoreResult::kOk);
  StoreOptions options;
  options.read_only = true;
  std::unique_ptr<ResultStore> reader = db_.Open(options);
  ASSERT_TRUE(reader);
  DeviceHistory history;
  EXPECT_EQ(reader->History(serial, &history), StoreResult::kOk);
  int64_t connection = 0;
  EXPECT_EQ(reader->OpenConnection(kStation, 1, &connection), StoreResult::kFailed);
  EXPECT_EQ(reader->AllocateSerial(1, 1, &serial), StoreResult::kFailed);
  StoreContents contents;
  ASSERT_EQ(store_->Contents(&contents), StoreResult::kOk);
  EXPECT_EQ(contents.serials.size(), 1u);
}

TEST_P(StoreTest, AMissingDatabaseIsNotCreatedForReading) {
  StoreOptions read_only;
  read_only.read_only = true;
  std::string error;
  EXPECT_FALSE(OpenResultStore(db_.Missing(), read_only, &error));
  EXPECT_FALSE(error.empty());
  if (GetParam() == StoreKind::kSqlite) {
    EXPECT_EQ(error, "no such database file");
    EXPECT_NE(::access(db_.Missing().c_str(), F_OK), 0) << "created";
  }
}

TEST_P(StoreTest, ADatabaseOfANewerSchemaIsRefused) {
  store_.reset();
  ASSERT_TRUE(db_.Exec("UPDATE schema_version SET version = 999"));
  for (bool read_only : {false, true}) {
    StoreOptions options;
    options.read_only = read_only;
    std::string error;
    EXPECT_FALSE(OpenResultStore(db_.db(), options, &error));
    EXPECT_NE(error.find("schema version 999, newer than this program's"), std::string::npos)
        << error;
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         StoreKindName);

}  // namespace
}  // namespace provar::testserver

namespace provar::testserver {
namespace {

// A file written before schema versions were recorded is adopted as version 1 and migrated on.
TEST(SqliteStoreUpgrade, ADatabaseWithoutAVersionKeepsItsRecordsAndIsMigrated) {
  TestDatabase db(StoreKind::kSqlite);
  ASSERT_TRUE(db.Exec(
      "CREATE TABLE connections(id INTEGER PRIMARY KEY, station TEXT NOT NULL, module TEXT NOT "
      "NULL, version TEXT NOT NULL, peer TEXT NOT NULL, opened_at INTEGER NOT NULL, device "
      "INTEGER);"
      "CREATE TABLE serials(serial INTEGER PRIMARY KEY, connection INTEGER NOT NULL REFERENCES "
      "connections(id), allocated_at INTEGER NOT NULL);"
      "CREATE TABLE macs(mac INTEGER PRIMARY KEY, connection INTEGER NOT NULL REFERENCES "
      "connections(id), device INTEGER, allocated_at INTEGER NOT NULL);"
      "CREATE TABLE uploads(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, device INTEGER NOT NULL, "
      "connection INTEGER NOT NULL REFERENCES connections(id), received_at INTEGER NOT NULL, line "
      "TEXT NOT NULL);"
      "CREATE TABLE upload_rows(upload INTEGER NOT NULL REFERENCES uploads(id), position INTEGER "
      "NOT NULL, name TEXT NOT NULL, status TEXT NOT NULL, details TEXT NOT NULL, value TEXT NOT "
      "NULL, PRIMARY KEY(upload, position));"
      "INSERT INTO connections VALUES(1, '00001702', 'ProvarK4', '0.65', '127.0.0.1:1', 5, "
      "520010002);"
      "INSERT INTO serials VALUES(520010002, 1, 6);"));
  std::unique_ptr<ResultStore> store = db.Open();
  ASSERT_TRUE(store);
  uint64_t serial = 0;
  int64_t connection = 0;
  ASSERT_EQ(store->OpenConnection(kStation, 7, &connection), StoreResult::kOk);
  ASSERT_EQ(store->AllocateSerial(connection, 8, &serial), StoreResult::kOk);
  EXPECT_EQ(serial, 520010003u);
  store.reset();
  StoreOptions read_only;
  read_only.read_only = true;
  std::unique_ptr<ResultStore> reader = db.Open(read_only);  // at the latest version now
  ASSERT_TRUE(reader);
  DeviceHistory history;
  ASSERT_EQ(reader->History(520010002, &history), StoreResult::kOk);
  EXPECT_EQ(history.serial_record.time_ms, 6);
}

// Checked before any database is touched, for either back end.
TEST(StoreRanges, OverlappingOrReversedRangesAreRefusedAtOpen) {
  TestDatabase db(StoreKind::kSqlite);
  const struct {
    std::vector<ValueRange> serials, macs;
    const char* says;
  } cases[] = {
      {{{10, 20}, {20, 30}}, kDefaultMacRanges, "serial ranges 10-20 and 20-30 overlap"},
      {kDefaultSerialRanges, {{5, 9}, {1, 100}}, "MAC ranges 5-9 and 1-100 overlap"},
      {{{30, 20}}, kDefaultMacRanges, "serial range 30-20 is not usable"},
      {{}, kDefaultMacRanges, "no serial range"},
  };
  for (const auto& c : cases) {
    StoreOptions options;
    options.serial_ranges = c.serials;
    options.mac_ranges = c.macs;
    std::string error;
    EXPECT_FALSE(OpenResultStore(db.db(), options, &error)) << c.says;
    EXPECT_EQ(error, c.says);
  }
  EXPECT_NE(::access(db.db().c_str(), F_OK), 0) << "created";
}

// The database server ends the store's sessions (a restart, an administrator): the next write
// and the next read reconnect, and nothing is handed out twice.
TEST(PostgresStore, ALostConnectionIsOpenedAgain) {
  TestDatabase db(StoreKind::kPostgres);
  SKIP_WITHOUT(db);
  std::unique_ptr<ResultStore> store = db.Open();
  ASSERT_TRUE(store);
  int64_t connection = 0;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(store->OpenConnection(kStation, 1, &connection), StoreResult::kOk);
  ASSERT_EQ(store->AllocateSerial(connection, 2, &first), StoreResult::kOk);
  ASSERT_TRUE(
      db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
              "current_database() AND pid <> pg_backend_pid()"));
  EXPECT_EQ(store->AllocateSerial(connection, 3, &second), StoreResult::kOk);
  EXPECT_EQ(second, first + 1);
  DeviceHistory history;
  EXPECT_EQ(store->History(second, &history), StoreResult::kOk);
  EXPECT_EQ(history.serial_record.time_ms, 3);
}

}  // namespace
}  // namespace provar::testserver

namespace provar::testserver {
namespace {

// The statement that stores a calibration's constants looks at the HR constants of its own
// upload through the index, also over a large upload_rows that was never analysed (a busy line
// whose autovacuum has not caught up): its cost must not grow with the table. Statistics taken
// before the table grew (the store just created) are the worst case: the planner then believes
// upload_rows is small and would happily scan all of it.
// The plans of the prepared statement `name`: for this execution `args`, and the generic one
// (used after five executions).
std::vector<std::string> PlansOf(PGconn* conn, const std::string& name, const std::string& args) {
  std::vector<std::string> plans;
  for (const std::string& sql :
       {"EXPLAIN EXECUTE " + name + args,
        "SET plan_cache_mode = force_generic_plan; EXPLAIN EXECUTE " + name + args}) {
    PGresult* explained = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(explained), PGRES_TUPLES_OK) << PQresultErrorMessage(explained);
    std::string plan;
    for (int i = 0; i < PQntuples(explained); ++i) {
      plan += PQgetvalue(explained, i, 0);
      plan += '\n';
    }
    PQclear(explained);
    plans.push_back(plan);
  }
  return plans;
}

TEST(CalibrationStatement, FindsItsUploadsRowsByIndexOverALargeUnanalysedTable) {
  TestDatabase db(StoreKind::kPostgres);
  SKIP_WITHOUT(db);
  ASSERT_TRUE(db.Open());
  ASSERT_TRUE(
      db.Exec("ALTER TABLE upload_rows SET (autovacuum_enabled = off);"
              "ALTER TABLE uploads SET (autovacuum_enabled = off);"
              "ANALYZE upload_rows; ANALYZE uploads;"
              "INSERT INTO connections(station, module, version, peer, opened_at) "
              "VALUES('00001702', 'ProvarK4', '0.65', '127.0.0.1:1', 0);"
              "INSERT INTO uploads(kind, device, connection, received_at, line) "
              "SELECT 'cal', n, 1, n, '' FROM generate_series(1, 6000) n;"
              "INSERT INTO upload_rows(upload, position, name, status, details, value) "
              "SELECT u, p, convert_to('HR ' || p, 'UTF8'), '', '', '1.0' "
              "FROM generate_series(1, 6000) u, generate_series(1, 43) p"));
  const std::string* statement = nullptr;
  for (const std::string& sql : ResultsLiveStatements(SqlDialect::kPostgres)) {
    if (sql.find("INSERT INTO calibration_constants") != std::string::npos) statement = &sql;
  }
  ASSERT_NE(statement, nullptr);
  PGconn* conn = PQconnectdb(db.db().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  PGresult* prepared = PQprepare(conn, "constants", statement->c_str(), 0, nullptr);
  EXPECT_EQ(PQresultStatus(prepared), PGRES_COMMAND_OK) << PQresultErrorMessage(prepared);
  PQclear(prepared);
  for (const std::string& plan : PlansOf(conn, "constants", "(5000)")) {
    EXPECT_EQ(plan.find("Seq Scan on upload_rows"), std::string::npos) << plan;
  }
  PQfinish(conn);
}

// Before a batch of uploads, the names of the rows they change are looked up: each unit by its
// whole key, not by reading every unit of the station (which grew to 12 ms a batch in a busy
// minute).
TEST(UploadLockNames, FindEachUnitByItsWholeKeyOverALargeUnanalysedTable) {
  TestDatabase db(StoreKind::kPostgres);
  SKIP_WITHOUT(db);
  ASSERT_TRUE(db.Open());
  ASSERT_TRUE(
      db.Exec("ALTER TABLE units SET (autovacuum_enabled = off);"
              "ALTER TABLE connections SET (autovacuum_enabled = off);"
              "ANALYZE units; ANALYZE connections;"
              "INSERT INTO connections(station, module, version, peer, opened_at) "
              "SELECT '00001702', 'ProvarK4', '0.65', '127.0.0.' || (n % 50) || ':1', n "
              "FROM generate_series(1, 20000) n;"
              "INSERT INTO units(station, plan, device, address, first_run, first_day, "
              "first_passed, last_run, last_passed, runs) SELECT '00001702', "
              "CASE WHEN n % 2 = 0 THEN 'test' ELSE 'qtest' END, 1000000 + n / 2, "
              "'127.0.0.' || (n % 50), n, 0, 1, n, 1, 1 FROM generate_series(1, 20000) n"));
  PGconn* conn = PQconnectdb(db.db().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  const std::string sql = "PREPARE names(bigint[], bigint[], text[]) AS SELECT name FROM (" +
                          ResultsUploadLockNames() + ") n";
  PGresult* prepared = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(prepared), PGRES_COMMAND_OK) << PQresultErrorMessage(prepared);
  PQclear(prepared);
  for (const std::string& plan :
       PlansOf(conn, "names", "('{10,20,30}', '{1000010,1000020,1000030}', '{test,qtest,cal}')")) {
    EXPECT_EQ(plan.find("Seq Scan on units"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan on connections"), std::string::npos) << plan;
    const size_t units = plan.find(" on units ");
    ASSERT_NE(units, std::string::npos) << plan;
    const size_t cond = plan.find("Index Cond:", units);
    ASSERT_NE(cond, std::string::npos) << plan;
    const std::string line = plan.substr(cond, plan.find('\n', cond) - cond);
    for (const char* column : {"station =", "plan =", "device ="}) {
      EXPECT_NE(line.find(column), std::string::npos) << column << "\n" << plan;
    }
  }
  PQfinish(conn);
}

}  // namespace
}  // namespace provar::testserver

namespace provar::testserver {
namespace {

PGresult* RunOn(PGconn* conn, const std::string& sql) { return PQexec(conn, sql.c_str()); }

bool Ok(PGconn* conn, const std::string& sql) {
  PGresult* result = RunOn(conn, sql);
  ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Until some transaction of this database waits for a lock (false after about 10 s).
bool SomeoneWaitsForALock(PGconn* conn) {
  for (int i = 0; i < 2000; ++i) {
    PGresult* r = RunOn(conn,
                        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                        "AND datname = current_database()");
    bool waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(r, 0, 0)) > 0;
    PQclear(r);
    if (waiting) return true;
    clock::SleepMs(5);
  }
  return false;
}

// Logins and allocations do not queue behind uploads: while an upload waits for the database,
// another station still logs in and gets its serial and MAC.
TEST(PostgresLanes, AllocationsAnswerWhileAnUploadWaits) {
  TestDatabase db(StoreKind::kPostgres);
  SKIP_WITHOUT(db);
  std::unique_ptr<ResultStore> store = db.Open();
  ASSERT_TRUE(store);
  int64_t c = 0;
  ASSERT_EQ(store->OpenConnection(kStation, 1000, &c), StoreResult::kOk);
  Request upload = ParseRequest("test 0x000000001efeb912 {A : Passed : }");

  PGconn* other = PQconnectdb(db.db().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  ASSERT_TRUE(Ok(other, "BEGIN"));
  ASSERT_TRUE(Ok(other, "LOCK TABLE uploads IN SHARE MODE"));
  std::atomic<StoreResult> uploaded{StoreResult::kFailed};
  std::thread station([&] { uploaded = store->RecordUpload(c, 1000, upload.upload); });
  EXPECT_TRUE(SomeoneWaitsForALock(other));

  // The other station, on its own thread: behind the upload it would wait for the COMMIT below.
  int64_t second = 0;
  uint64_t serial = 0, mac = 0;
  std::future<bool> allocated = std::async(std::launch::async, [&] {
    return store->OpenConnection(kStation, 2000, &second) == StoreResult::kOk &&
           store->AllocateSerial(second, 2000, &serial) == StoreResult::kOk &&
           store->AllocateMac(second, 2000, &mac) == StoreResult::kOk;
  });
  const bool answered = allocated.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the login and allocations waited behind the upload";
  EXPECT_EQ(uploaded, StoreResult::kFailed);  // still waiting
  EXPECT_TRUE(Ok(other, "COMMIT"));
  station.join();
  EXPECT_TRUE(allocated.get());
  PQfinish(other);
  EXPECT_EQ(uploaded, StoreResult::kOk);
  DeviceHistory history;
  ASSERT_EQ(store->History(0x1efeb912, &history), StoreResult::kOk);
  EXPECT_EQ(history.uploads.size(), 1u);
  ASSERT_EQ(store->History(serial, &history), StoreResult::kOk);
  EXPECT_EQ(history.macs.size(), 1u);
}

// Two servers on one database: while an upload from one address of a station waits for the
// database, an upload from another address of the same station, on the other server, goes on.
TEST(PostgresLanes, UploadsFromTwoAddressesOfAStationDoNotWaitForEachOther) {
  TestDatabase db(StoreKind::kPostgres);
  SKIP_WITHOUT(db);
  std::unique_ptr<ResultStore> first = db.Open(), second = db.Open();
  ASSERT_TRUE(first && second);
  StationConnection there = kStation;
  there.peer = "127.0.0.2:40000";
  int64_t c1 = 0, c2 = 0;
  ASSERT_EQ(first->OpenConnection(kStation, 1000, &c1), StoreResult::kOk);
  ASSERT_EQ(second->OpenConnection(there, 1000, &c2), StoreResult::kOk);
  Request a = ParseRequest("test 0x000000001efeb912 {A : Passed : }");
  Request b = ParseRequest("test 0x000000001efeb913 {A : Passed : }");
  Request c = ParseRequest("test 0x000000001efeb914 {A : Passed : }");
  ASSERT_EQ(first->RecordUpload(c1, 1000, a.upload), StoreResult::kOk);

  // The first address's daily row is held elsewhere: its next upload waits.
  PGconn* other = PQconnectdb(db.db().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  ASSERT_TRUE(Ok(other, "BEGIN"));
  ASSERT_TRUE(Ok(other, "UPDATE daily_yield SET runs = runs WHERE address = '127.0.0.1'"));
  std::atomic<StoreResult> waiting{StoreResult::kFailed};
  std::thread station([&] { waiting = first->RecordUpload(c1, 1000, b.upload); });
  EXPECT_TRUE(SomeoneWaitsForALock(other));

  std::future<StoreResult> elsewhere =
      std::async(std::launch::async, [&] { return second->RecordUpload(c2, 1000, c.upload); });
  const bool answered = elsewhere.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the other address's upload waited for the first's";
  EXPECT_EQ(waiting, StoreResult::kFailed);  // still waiting
  EXPECT_TRUE(Ok(other, "COMMIT"));
  station.join();
  PQfinish(other);
  EXPECT_EQ(elsewhere.get(), StoreResult::kOk);
  EXPECT_EQ(waiting, StoreResult::kOk);
  DeviceHistory history;
  for (uint64_t serial : {0x1efeb913ull, 0x1efeb914ull}) {
    ASSERT_EQ(first->History(serial, &history), StoreResult::kOk);
    EXPECT_EQ(history.uploads.size(), 1u);
  }
}

// Another writer of the database (an older server, an operator's session) can still close a
// lock cycle with the store. PostgreSQL then breaks off one side; when that is the store's
// transaction, it runs again: the station gets its answer, and the log says what happened.
TEST(PostgresRetry, ATransactionBrokenOffByADeadlockRunsAgainAndIsLogged) {
  TestDatabase db(StoreKind::kPostgres);
  SKIP_WITHOUT(db);
  std::mutex notes_mutex;
  std::vector<std::string> notes;
  StoreOptions options;
  options.note = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(notes_mutex);
    notes.push_back(text);
  };
  std::unique_ptr<ResultStore> store = db.Open(options);
  ASSERT_TRUE(store);
  int64_t c = 0;
  ASSERT_EQ(store->OpenConnection(kStation, 1000, &c), StoreResult::kOk);
  Request first = ParseRequest("test 0x000000001efeb912 {A : Passed : }");
  Request second = ParseRequest("test 0x000000001efeb913 {A : Passed : }");
  ASSERT_EQ(store->RecordUpload(c, 1000, first.upload), StoreResult::kOk);

  // The other side holds the day's aggregate row, and waits long before it looks for a cycle:
  // the store's side is the one PostgreSQL breaks off.
  PGconn* other = PQconnectdb(db.db().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK);
  ASSERT_TRUE(Ok(other, "SET deadlock_timeout = '60s'"));
  ASSERT_TRUE(Ok(other, "BEGIN"));
  ASSERT_TRUE(Ok(other, "UPDATE daily_yield SET runs = runs"));
  StoreResult result = StoreResult::kFailed;
  std::thread station([&] { result = store->RecordUpload(c, 1000, second.upload); });
  // Until the store's transaction (holding the lock of its station's address) waits for that
  // row.
  EXPECT_TRUE(SomeoneWaitsForALock(other));
  // Then that lock: a cycle, which the store's side finds first.
  EXPECT_TRUE(Ok(other, "SELECT pg_advisory_xact_lock(" + std::to_string(0x70726f76) +
                            ", hashtext('a' || encode(station, 'escape') || '/' || "
                            "split_part(peer, ':', 1))) FROM connections WHERE id = " +
                            std::to_string(c)));
  EXPECT_TRUE(Ok(other, "COMMIT"));
  station.join();
  PQfinish(other);

  EXPECT_EQ(result, StoreResult::kOk);
  std::lock_guard<std::mutex> lock(notes_mutex);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("deadlock"), std::string::npos) << notes[0];
  DeviceHistory history;
  ASSERT_EQ(store->History(0x1efeb913, &history), StoreResult::kOk);
  EXPECT_EQ(history.uploads.size(), 1u);
}

}  // namespace
}  // namespace provar::testserver
