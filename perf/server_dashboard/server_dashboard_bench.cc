// Times the dashboard's overview and a device page on a SQLite store that holds a million runs
// (half at the calibration station, half at the final one, 4 rows each, 8 % failing) and 20,000
// calibration records, over 90 days. The store is made by the server's own migrations, filled with
// bulk SQL in one transaction, and derived by the results model's rebuild, the same step that
// migrates an existing database. Goal: each page under 100 ms; the calibration page, served from
// the charts the server keeps, under 10 ms.
//
//   server_dashboard_bench [--runs=N] [--db=PATH] [--benchmark_* flags]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "testserver/dashboard/dashboard_pages.h"
#include "testserver/protocol/request_line.h"
#include "testserver/results/schema.h"
#include "testserver/store/store_open.h"

namespace provar::testserver {
namespace {

int64_t g_runs = 1000000;
int64_t g_calibrations = 20000;  // one per 50 runs, every 25th device
constexpr int64_t kFirstDevice = 520010002;
constexpr int64_t kStartMs = 1765497600000;  // 2025-12-12 00:00 UTC
constexpr int64_t kSpanMs = 90 * kDayMs;
std::unique_ptr<ResultStore> g_store;  // open while the pages read, as the server's is
std::unique_ptr<SqlLink> g_link;
std::unique_ptr<ResultsQueries> g_queries;
CalibrationCharts g_charts;
std::unique_ptr<DashboardPages> g_pages;  // with the charts kept, as the server serves them
std::unique_ptr<DashboardPages> g_drawn_anew;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Fill(std::string sql) {
  for (size_t at; (at = sql.find("{runs}")) != std::string::npos;) {
    sql.replace(at, 6, std::to_string(g_runs));
  }
  for (size_t at; (at = sql.find("{cals}")) != std::string::npos;) {
    sql.replace(at, 6, std::to_string(g_calibrations));
  }
  return sql;
}

// Run i (1..N) belongs to device i/2: even runs at the calibration station ("test"), odd ones at
// the final station ("qtest"); its failing row, if any, is one of the four.
const char* kFill = R"sql(
INSERT INTO connections(id, station, module, version, peer, opened_at)
  VALUES (1, '00001702', 'ProvarK4', '0.65', 'bench', 0),
         (2, '00001703', 'ProvarK4', '0.65', 'bench', 0);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {runs})
INSERT INTO uploads(id, kind, device, connection, received_at, line)
SELECT i, CASE WHEN i % 2 = 0 THEN 'test' ELSE 'qtest' END, 520010002 + i / 2, 1 + i % 2,
       1765497600000 + i * (7776000000 / {runs}), '' FROM n;
WITH RECURSIVE p(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM p WHERE k < 4)
INSERT INTO upload_rows(upload, position, name, status, details, value)
SELECT u.id, p.k,
       CASE p.k WHEN 1 THEN 'Open Morvane' WHEN 2 THEN 'Vmux' WHEN 3 THEN 'DAC Test'
                ELSE 'Ethernet test' END,
       CASE WHEN (u.id * 7919) % 100 < 8 AND p.k = 1 + (u.id % 4) THEN 'Fatal' ELSE 'Passed' END,
       'details ' || p.k, ''
FROM uploads u CROSS JOIN p;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {cals})
INSERT INTO uploads(id, kind, device, connection, received_at, line)
SELECT {runs} + i, 'cal', 520010002 + i * ({runs} / 2 / {cals}), 1,
       1765497600000 + i * 2 * ({runs} / 2 / {cals}) * (7776000000 / {runs}), '' FROM n;
INSERT INTO upload_rows(upload, position, name, status, details, value)
SELECT u.id, l.position + 1, l.name, '', '',
       printf('%.9f', l.nominal * (1 + ((u.id * 31 + l.position * 17) % 1000 - 500) / 100000.0))
FROM uploads u CROSS JOIN constant_limits l WHERE u.kind = 'cal';
INSERT INTO upload_rows(upload, position, name, status, details, value)
SELECT id, 42, 'Meter Name', '', '', 'HEWLETT-PACKARD,34401A,0,11-5-2' FROM uploads
WHERE kind = 'cal';
INSERT INTO upload_rows(upload, position, name, status, details, value)
SELECT id, 43, 'Meter Serial', '', '', 'CAL 7' FROM uploads WHERE kind = 'cal';
)sql";

bool Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s\n", message ? message : "SQL failed");
  sqlite3_free(message);
  return false;
}

bool Prepare(const std::string& path) {
  std::filesystem::remove(path);
  std::string error;
  if (!OpenResultStore(path, StoreOptions{}, &error)) {  // creates and migrates, then closes
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  auto started = std::chrono::steady_clock::now();
  bool ok =
      Exec(db, "PRAGMA synchronous=OFF; BEGIN") && Exec(db, Fill(kFill)) && Exec(db, "COMMIT");
  std::printf("filled %lld runs and %lld calibrations in %.1f s\n", static_cast<long long>(g_runs),
              static_cast<long long>(g_calibrations), Seconds(started));
  started = std::chrono::steady_clock::now();
  ok = ok && Exec(db, "BEGIN") && Exec(db, ResultsRebuildScript(SqlDialect::kSqlite)) &&
       Exec(db, "COMMIT");
  std::printf("derived the results model in %.1f s (the migration of such a database)\n",
              Seconds(started));
  sqlite3_close(db);
  if (!ok) return false;
  // The store first: a SQLite file that no writer holds is read as immutable, and would never
  // show the calibrations stored while timing.
  g_store = OpenResultStore(path, StoreOptions{}, &error);
  if (g_store) g_link = OpenReadOnlyLink(path, &error);
  if (!g_link) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  g_queries = std::make_unique<ResultsQueries>(g_link.get());
  auto now = [] { return kStartMs + kSpanMs; };
  g_pages = std::make_unique<DashboardPages>(g_queries.get(), now,
                                             PageSettings{nullptr, 2 * 3600000, &g_charts});
  g_drawn_anew = std::make_unique<DashboardPages>(g_queries.get(), now);
  return true;
}

// Stores one calibration of the next device, newer than every one before, through the store as
// a station's upload would be: its values move a little from one to the next.
bool StoreCalibration(int64_t n) {
  static int64_t connection = -1;
  const int64_t time_ms = kStartMs + kSpanMs + n * 1000;
  if (connection < 0 &&
      g_store->OpenConnection(StationConnection{"00001702", "ProvarK4", "0.65", "bench"}, time_ms,
                              &connection) != StoreResult::kOk) {
    return false;
  }
  char device[20];
  std::snprintf(device, sizeof device, "%016llx",
                static_cast<unsigned long long>(kFirstDevice + g_runs + n));
  std::string line = std::string("cal 0x") + device + " {";
  for (const ConstantWindow& w : ConstantWindows()) {
    char entry[256];
    std::snprintf(entry, sizeof entry, "%s:%.9f;", w.name.c_str(),
                  w.nominal * (1 + static_cast<double>(n % 100 - 50) / 100000.0));
    line += entry;
  }
  Request request = ParseRequest(line + "Meter Name: HP;Meter Serial: 7}");
  return request.kind == RequestKind::kUpload &&
         g_store->RecordUpload(connection, time_ms, request.upload) == StoreResult::kOk;
}

void Page(benchmark::State& state, const std::string& path, DashboardPages* pages = g_pages.get(),
          bool after_upload = false) {
  size_t bytes = 0;
  int64_t uploads = 0;
  for (auto _ : state) {
    if (after_upload) {
      state.PauseTiming();
      const bool stored = StoreCalibration(++uploads);
      state.ResumeTiming();
      if (!stored) {
        state.SkipWithError("cannot store a calibration");
        return;
      }
    }
    bool failed = false;
    HttpAnswer answer = pages->Get(path, {}, &failed);
    if (failed || answer.status != 200) {
      state.SkipWithError(("page failed: " + answer.body).c_str());
      return;
    }
    bytes = answer.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Overview(benchmark::State& state) { Page(state, "/"); }
// A device from the middle of the store, with its two runs and its calibration.
void BM_DevicePage(benchmark::State& state) {
  const int64_t calibrated_every = g_runs / 2 / g_calibrations;
  Page(state, "/devices/" + std::to_string(kFirstDevice + g_calibrations / 2 * calibrated_every));
}
void BM_Failures(benchmark::State& state) { Page(state, "/failures"); }
// As served: the charts kept from the request before, the database unchanged since.
void BM_Calibration(benchmark::State& state) { Page(state, "/calibration"); }
// The first request after a calibration was stored: every series it judged is read and drawn
// again.
void BM_CalibrationAfterUpload(benchmark::State& state) {
  Page(state, "/calibration", g_pages.get(), true);
}
// Without kept charts: every series read and every chart drawn.
void BM_CalibrationDrawnAnew(benchmark::State& state) {
  Page(state, "/calibration", g_drawn_anew.get());
}
void BM_Summary(benchmark::State& state) { Page(state, "/api/summary"); }

BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DevicePage)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Failures)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Calibration)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CalibrationAfterUpload)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CalibrationDrawnAnew)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace provar::testserver

int main(int argc, char** argv) {
  std::string path =
      (std::filesystem::temp_directory_path() / "provar-dashboard-bench.sqlite").string();
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0)
      provar::testserver::g_runs = std::atoll(argv[i] + 7);
    if (std::strncmp(argv[i], "--db=", 5) == 0) path = argv[i] + 5;
  }
  provar::testserver::g_calibrations = provar::testserver::g_runs / 50;
  benchmark::Initialize(&argc, argv);
  if (!provar::testserver::Prepare(path)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  provar::testserver::g_drawn_anew.reset();
  provar::testserver::g_pages.reset();
  provar::testserver::g_queries.reset();
  provar::testserver::g_link.reset();
  provar::testserver::g_store.reset();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  return 0;
}
