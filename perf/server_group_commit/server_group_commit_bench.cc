// Allocations per second of the store with many clients at once, against the commits per second
// of a bare loop that inserts one row per transaction into the same database: the ratio is what
// group commit buys, with the same durability (every commit synced before it counts).
//
//   server_group_commit_bench [--seconds S] [--clients N] [--dir DIR] [--pg URI]
//
// SQLite runs in a fresh file in DIR (default: the current folder, so the disk is the one the
// build is on; a memory file system would make every commit free). PostgreSQL runs when --pg or
// PROVAR_TEST_PG_URI names a cluster's database: a fresh database is created in it and dropped.
// The clients call the store as the server's connection threads do.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testserver/pg_store.h"
#include "testserver/store_open.h"

namespace {

using Clock = std::chrono::steady_clock;
using provar::testserver::OpenResultStore;
using provar::testserver::PostgresUriWithDatabase;
using provar::testserver::ResultStore;
using provar::testserver::StationConnection;
using provar::testserver::StoreOptions;
using provar::testserver::StoreResult;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  size_t count = 0;
};

// One insert per transaction, for `seconds`; `commit` does one and says whether it worked.
template <typename CommitFn>
Figures BareLoop(double seconds, CommitFn commit) {
  std::vector<double> times;
  Clock::time_point start = Clock::now(), end = start + std::chrono::duration_cast<Clock::duration>(
                                                            std::chrono::duration<double>(seconds));
  for (int64_t i = 1; Clock::now() < end; ++i) {
    Clock::time_point t = Clock::now();
    if (!commit(i)) {
      std::fprintf(stderr, "bare commit failed\n");
      break;
    }
    times.push_back(Ms(Clock::now() - t));
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return Figures{static_cast<double>(times.size()) / elapsed, Percentile(times, 0.5),
                 Percentile(times, 0.99), times.size()};
}

Figures StoreLoad(ResultStore* store, int clients, double seconds) {
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      StationConnection station{"00001702", "ProvarK4", "0.65", "127.0.0.1:" + std::to_string(c)};
      int64_t connection = 0;
      if (store->OpenConnection(station, 0, &connection) != StoreResult::kOk) {
        ++failures;
        return;
      }
      while (!stop.load()) {
        Clock::time_point t = Clock::now();
        uint64_t serial = 0;
        if (store->AllocateSerial(connection, 0, &serial) != StoreResult::kOk) {
          ++failures;
          return;
        }
        times[static_cast<size_t>(c)].push_back(Ms(Clock::now() - t));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& each : times) all.insert(all.end(), each.begin(), each.end());
  if (failures > 0) std::fprintf(stderr, "%d clients failed\n", failures.load());
  return Figures{static_cast<double>(all.size()) / elapsed, Percentile(all, 0.5),
                 Percentile(all, 0.99), all.size()};
}

void Report(const char* name, const Figures& bare, const Figures& store, int clients) {
  std::printf(
      "%s: bare loop, one commit per insert: %.0f commits/s (commit p50 %.2f ms, p99 %.2f ms)\n",
      name, bare.per_second, bare.p50_ms, bare.p99_ms);
  std::printf("%s: store, %d clients: %.0f allocations/s (p50 %.2f ms, p99 %.2f ms)\n", name,
              clients, store.per_second, store.p50_ms, store.p99_ms);
  std::printf("%s: group-commit ratio %.1f (goal >= 5), p99 = %.1f commit times (goal <= 3)\n",
              name, store.per_second / bare.per_second, store.p99_ms / bare.p50_ms);
  std::fflush(stdout);
}

bool RunSqlite(const std::string& dir, int clients, double seconds) {
  std::string bare_path = dir + "/group-commit-bare.db";
  std::string store_path = dir + "/group-commit-store.db";
  for (const std::string& p : {bare_path, store_path}) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p + suffix);
  }
  // The store's own settings: write-ahead log, every commit synced.
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool ok =
      sqlite3_open(bare_path.c_str(), &db) == SQLITE_OK &&
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE bare(v "
                   "INTEGER PRIMARY KEY, t INTEGER NOT NULL)",
                   nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "INSERT INTO bare VALUES(?1, 0)", -1, &insert, nullptr) == SQLITE_OK;
  Figures bare;
  if (ok) {
    bare = BareLoop(seconds, [&](int64_t i) {
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      sqlite3_reset(insert);
      sqlite3_bind_int64(insert, 1, i);
      bool done = sqlite3_step(insert) == SQLITE_DONE;
      return sqlite3_exec(db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) ==
                 SQLITE_OK &&
             done;
    });
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  if (!ok) {
    std::fprintf(stderr, "sqlite: cannot set up the bare loop in %s\n", dir.c_str());
    return false;
  }
  std::string error;
  auto store = OpenResultStore(store_path, StoreOptions{}, &error);
  if (!store) {
    std::fprintf(stderr, "sqlite: %s\n", error.c_str());
    return false;
  }
  Report("sqlite", bare, StoreLoad(store.get(), clients, seconds), clients);
  store.reset();
  for (const std::string& p : {bare_path, store_path}) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p + suffix);
  }
  return true;
}

bool Exec(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "postgres: %s: %s", sql.c_str(), PQerrorMessage(conn));
  PQclear(result);
  return ok;
}

bool RunPostgres(const std::string& cluster, int clients, double seconds) {
  std::string name = "provar_group_commit_" + std::to_string(::getpid());
  PGconn* admin = PQconnectdb(cluster.c_str());
  if (PQstatus(admin) != CONNECTION_OK || !Exec(admin, "CREATE DATABASE " + name)) {
    std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(admin));
    PQfinish(admin);
    return false;
  }
  std::string uri = PostgresUriWithDatabase(cluster, name);
  PGconn* conn = PQconnectdb(uri.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK && Exec(conn, "SET synchronous_commit = on") &&
            Exec(conn, "CREATE TABLE bare(v BIGINT PRIMARY KEY, t BIGINT NOT NULL)");
  PGresult* prepared =
      ok ? PQprepare(conn, "insert", "INSERT INTO bare VALUES($1, 0)", 1, nullptr) : nullptr;
  ok = ok && PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  Figures bare;
  if (ok) {
    bare = BareLoop(seconds, [&](int64_t i) {
      std::string value = std::to_string(i);
      const char* values[] = {value.c_str()};
      if (!Exec(conn, "BEGIN")) return false;
      PGresult* result = PQexecPrepared(conn, "insert", 1, values, nullptr, nullptr, 0);
      bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
      return Exec(conn, "COMMIT") && done;
    });
  }
  PQfinish(conn);
  if (ok) {
    std::string error;
    auto store = OpenResultStore(uri, StoreOptions{}, &error);
    if (store) {
      Report("postgres", bare, StoreLoad(store.get(), clients, seconds), clients);
    } else {
      std::fprintf(stderr, "postgres: %s\n", error.c_str());
      ok = false;
    }
  }
  Exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  PQfinish(admin);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int clients = 32;
  std::string dir = ".";
  const char* pg = std::getenv("PROVAR_TEST_PG_URI");
  std::string pg_uri = pg ? pg : "";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (option == "--clients") {
      clients = std::atoi(argv[i + 1]);
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else if (option == "--pg") {
      pg_uri = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--clients N] [--dir DIR] [--pg URI]\n",
                   argv[0]);
      return 2;
    }
  }
  bool ok = RunSqlite(dir, clients, seconds);
  if (pg_uri.empty()) {
    std::printf("postgres: not measured (no --pg URI, PROVAR_TEST_PG_URI not set)\n");
  } else {
    ok = RunPostgres(pg_uri, clients, seconds) && ok;
  }
  return ok ? 0 : 1;
}
