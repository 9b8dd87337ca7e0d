// Allocations per second of the store with many clients at once, against the commits per second
// of a bare loop that inserts one row per transaction into the same database: the ratio is what
// group commit buys, with the same durability (every commit synced before it counts). The two
// run in alternating rounds, so that the disk's sync time, which swings with other load, hits
// both alike; the ratio is the median of the rounds'. On PostgreSQL the bare loop is one round
// trip per insert (autocommit), and pgbench runs beside it on the same cluster: its clients each
// insert the next value of a sequence with RETURNING, autocommit, as one allocation does.
//
//   server_group_commit_bench [--seconds S] [--clients N] [--rounds R] [--dir DIR] [--pg URI]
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

#include "testserver/store/pg_store.h"
#include "testserver/store/store_open.h"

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
  std::vector<double> times;  // of each operation, ms
  double elapsed = 0;         // s
};

// The figures of several rounds together.
Figures Together(const std::vector<Figures>& rounds) {
  Figures all;
  for (const Figures& f : rounds) {
    all.times.insert(all.times.end(), f.times.begin(), f.times.end());
    all.elapsed += f.elapsed;
  }
  all.count = all.times.size();
  all.per_second = all.elapsed > 0 ? static_cast<double>(all.count) / all.elapsed : 0;
  all.p50_ms = Percentile(all.times, 0.5);
  all.p99_ms = Percentile(all.times, 0.99);
  return all;
}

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
  Figures f;
  f.times = std::move(times);
  f.elapsed = elapsed;
  return Together({f});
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
  Figures f;
  f.times = std::move(all);
  f.elapsed = elapsed;
  return Together({f});
}

// `rounds` rounds of the bare loop (`bare_round(seconds)`) and of the store in turn.
template <typename BareRound>
void Alternate(const char* name, const char* bare_what, int rounds, double seconds,
               BareRound bare_round, ResultStore* store, int clients, Figures* store_all) {
  std::vector<Figures> bare, stored;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(bare_round(seconds / rounds));
    stored.push_back(StoreLoad(store, clients, seconds / rounds));
    if (bare.back().per_second > 0) {
      ratios.push_back(stored.back().per_second / bare.back().per_second);
    }
  }
  Figures b = Together(bare);
  *store_all = Together(stored);
  std::printf("%s: bare loop, %s: %.0f commits/s (commit p50 %.2f ms, p99 %.2f ms)\n", name,
              bare_what, b.per_second, b.p50_ms, b.p99_ms);
  std::printf("%s: store, %d clients: %.0f allocations/s (p50 %.2f ms, p99 %.2f ms)\n", name,
              clients, store_all->per_second, store_all->p50_ms, store_all->p99_ms);
  std::printf(
      "%s: group-commit ratio %.1f (median of %d alternating rounds; goal >= 5), p99 = %.1f "
      "commit times (goal <= 3)\n",
      name, Percentile(ratios, 0.5), rounds, store_all->p99_ms / b.p50_ms);
  std::fflush(stdout);
}

bool RunSqlite(const std::string& dir, int clients, int rounds, double seconds) {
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
  std::string error;
  auto store = ok ? OpenResultStore(store_path, StoreOptions{}, &error) : nullptr;
  if (ok && store) {
    int64_t next = 1;
    auto bare_round = [&](double round_seconds) {
      return BareLoop(round_seconds, [&](int64_t) {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
          return false;
        }
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, next++);
        bool done = sqlite3_step(insert) == SQLITE_DONE;
        return sqlite3_exec(db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) ==
                   SQLITE_OK &&
               done;
      });
    };
    Figures stored;
    Alternate("sqlite", "one commit per insert", rounds, seconds, bare_round, store.get(), clients,
              &stored);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  if (!ok || !store) {
    std::fprintf(stderr, "sqlite: cannot set up in %s: %s\n", dir.c_str(), error.c_str());
    return false;
  }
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

// pgbench on the same cluster: `clients` clients for `seconds`, each transaction the insert of
// the next value of a sequence with RETURNING, autocommit. Transactions per second, 0 when it
// could not run.
double Pgbench(const std::string& uri, int clients, double seconds) {
  PGconn* conn = PQconnectdb(uri.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK &&
            Exec(conn, "CREATE SEQUENCE IF NOT EXISTS pgbench_values") &&
            Exec(conn, "CREATE TABLE IF NOT EXISTS pgbench_allocations(v BIGINT PRIMARY KEY)");
  PQfinish(conn);
  if (!ok) return 0;
  std::string script = "/tmp/provar-group-commit-pgbench-" + std::to_string(::getpid()) + ".sql";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(
        "INSERT INTO pgbench_allocations(v) VALUES (nextval('pgbench_values')) RETURNING v;\n", f);
    std::fclose(f);
  } else {
    return 0;
  }
  // The URI holds no quote: it is a cluster's, as scripts/with-postgres.sh or --pg gives it.
  std::string command = "pgbench -n -c " + std::to_string(clients) + " -j 2 -T " +
                        std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) + " -f " +
                        script + " '" + uri + "' 2>/dev/null";
  double tps = 0;
  if (uri.find('\'') == std::string::npos) {
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, out) != nullptr) {
        if (const char* at = std::strstr(line, "tps = ")) tps = std::atof(at + 6);
      }
      ::pclose(out);
    }
  }
  std::remove(script.c_str());
  return tps;
}

bool RunPostgres(const std::string& cluster, int clients, int rounds, double seconds) {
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
  std::string error;
  auto store = ok ? OpenResultStore(uri, StoreOptions{}, &error) : nullptr;
  if (ok && store) {
    int64_t next = 1;
    // One round trip per insert: the commit is the statement's own.
    auto bare_round = [&](double round_seconds) {
      return BareLoop(round_seconds, [&](int64_t) {
        std::string value = std::to_string(next++);
        const char* values[] = {value.c_str()};
        PGresult* result = PQexecPrepared(conn, "insert", 1, values, nullptr, nullptr, 0);
        bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return done;
      });
    };
    Figures stored;
    Alternate("postgres", "one autocommit insert per round trip", rounds, seconds, bare_round,
              store.get(), clients, &stored);
    double tps = Pgbench(uri, clients, seconds / rounds);
    if (tps > 0) {
      std::printf(
          "postgres: pgbench, %d clients, INSERT ... RETURNING nextval autocommit, %.1f s: "
          "%.0f/s; store/pgbench %.2f (goal >= 0.8)\n",
          clients, seconds / rounds, tps, stored.per_second / tps);
    } else {
      std::printf("postgres: pgbench did not run\n");
    }
    std::fflush(stdout);
  } else if (ok) {
    std::fprintf(stderr, "postgres: %s\n", error.c_str());
    ok = false;
  }
  store.reset();
  PQfinish(conn);
  Exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  PQfinish(admin);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  int clients = 32;
  int rounds = 3;
  std::string dir = ".";
  const char* pg = std::getenv("PROVAR_TEST_PG_URI");
  std::string pg_uri = pg ? pg : "";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (option == "--clients") {
      clients = std::atoi(argv[i + 1]);
    } else if (option == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else if (option == "--pg") {
      pg_uri = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--clients N] [--rounds R] [--dir DIR] [--pg URI]\n",
                   argv[0]);
      return 2;
    }
  }
  bool ok = RunSqlite(dir, clients, rounds, seconds);
  if (pg_uri.empty()) {
    std::printf("postgres: not measured (no --pg URI, PROVAR_TEST_PG_URI not set)\n");
  } else {
    ok = RunPostgres(pg_uri, clients, rounds, seconds) && ok;
  }
  return ok ? 0 : 1;
}
