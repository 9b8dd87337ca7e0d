/*
 * Keeps the result store in one SQLite database behind the ResultStore interface, with every call
 * serialized by one mutex over one connection. OpenSqliteStore opens the file, requires
 * write-ahead logging, turns on full sync and foreign keys, and creates the tables. SqliteStore
 * then runs each request through Statement, a prepared statement whose failures carry through
 * chained binds to the final step. Allocations and uploads run inside BEGIN IMMEDIATE transactions
 * ended by Finish. Reads join each row to its connection to report the station.
 */
#include "testserver/sqlite_store.h"

#include <sqlite3.h>

#include <mutex>

namespace provar::testserver {
namespace {

// Applied on every open; IF NOT EXISTS makes it a no-op on a database that already has the tables.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS connections(
  id INTEGER PRIMARY KEY,
  station TEXT NOT NULL,
  module TEXT NOT NULL,
  version TEXT NOT NULL,
  peer TEXT NOT NULL,
  opened_at INTEGER NOT NULL,
  device INTEGER);
CREATE TABLE IF NOT EXISTS serials(
  serial INTEGER PRIMARY KEY,
  connection INTEGER NOT NULL REFERENCES connections(id),
  allocated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS macs(
  mac INTEGER PRIMARY KEY,
  connection INTEGER NOT NULL REFERENCES connections(id),
  device INTEGER,
  allocated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  device INTEGER NOT NULL,
  connection INTEGER NOT NULL REFERENCES connections(id),
  received_at INTEGER NOT NULL,
  line TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS upload_rows(
  upload INTEGER NOT NULL REFERENCES uploads(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  details TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(upload, position));
CREATE INDEX IF NOT EXISTS macs_by_device ON macs(device);
CREATE INDEX IF NOT EXISTS macs_by_connection ON macs(connection);
CREATE INDEX IF NOT EXISTS uploads_by_device ON uploads(device);
)sql";

// Device identifiers are 64-bit unsigned; SQLite integers are signed of the same width.
int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }
// The cast is a bit-for-bit round trip, so a value at or above 2^63 is stored as a negative
// integer and comes back unchanged.
uint64_t FromColumn(int64_t value) { return static_cast<uint64_t>(value); }

// Reverses UploadWord by trying each of the three kinds; false for any other word, which
// ReadUploads treats as a failed read.
bool KindFromWord(const std::string& word, UploadKind* kind) {
  for (UploadKind k : {UploadKind::kTest, UploadKind::kQuickTest, UploadKind::kCalibration}) {
    if (word == UploadWord(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// One prepared statement; every value from outside is bound, never pasted into the text.
class Statement {
 public:
  // A failed prepare leaves ok_ false, so every later Bind is skipped and Step answers
  // SQLITE_ERROR; callers check only the final Run or Step.
  Statement(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value) {
    if (ok_) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string, such as the kind word
  // built in RecordUpload, may die before Step.
  Statement& Bind(int index, const std::string& value) {
    if (ok_) {
      ok_ = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK;
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  // The text is fetched before its byte count, the order SQLite needs for the length to match the
  // UTF-8 text; NULL gives an empty string.
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// Owns the connection and closes it on destruction; mutex_ keeps the connection and its
// last-insert id to one caller at a time.
class SqliteStore : public ResultStore {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  // device is left NULL here; the connection's first serial or first upload with a nonzero device
  // fills it in.
  StoreResult OpenConnection(const StationConnection& station, int64_t time_ms,
                             int64_t* connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO connections(station, module, version, peer, opened_at) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)");
    insert.Bind(1, station.station)
        .Bind(2, station.module)
        .Bind(3, station.version)
        .Bind(4, station.peer)
        .Bind(5, time_ms);
    // The new row id is read under the same lock, so it cannot be another caller's insert.
    if (!insert.Run()) return StoreResult::kFailed;
    *connection = sqlite3_last_insert_rowid(db_);
    return StoreResult::kOk;
  }

  StoreResult AllocateSerial(int64_t connection, int64_t time_ms, uint64_t* serial) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // IMMEDIATE takes the write lock before MAX is read, so another process on the same file
    // cannot read the same maximum and hand out the same serial.
    if (!Exec("BEGIN IMMEDIATE")) return StoreResult::kFailed;
    uint64_t next = 0;
    StoreResult result =
        NextValue("SELECT MAX(serial) FROM serials", kFirstSerial, kLastSerial, &next);
    if (result == StoreResult::kOk) {
      int64_t value = ToColumn(next);
      Statement insert(db_,
                       "INSERT INTO serials(serial, connection, allocated_at) VALUES(?1, ?2, ?3)");
      // The serial becomes the device of its connection, and of that connection's MACs allocated
      // so far, only where none was set yet.
      Statement owner(db_, "UPDATE connections SET device = ?1 WHERE id = ?2 AND device IS NULL");
      Statement macs(db_, "UPDATE macs SET device = ?1 WHERE connection = ?2 AND device IS NULL");
      bool stored = insert.Bind(1, value).Bind(2, connection).Bind(3, time_ms).Run() &&
                    owner.Bind(1, value).Bind(2, connection).Run() &&
                    macs.Bind(1, value).Bind(2, connection).Run();
      if (!stored) result = StoreResult::kFailed;
    }
    // On kExhausted the transaction rolls back, Finish returns true, and kExhausted reaches the
    // caller; the serial is written out only after a good commit.
    if (!Finish(result == StoreResult::kOk)) return StoreResult::kFailed;
    if (result == StoreResult::kOk) *serial = next;
    return result;
  }

  StoreResult AllocateMac(int64_t connection, int64_t time_ms, uint64_t* mac) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Exec("BEGIN IMMEDIATE")) return StoreResult::kFailed;
    uint64_t next = 0;
    StoreResult result = NextValue("SELECT MAX(mac) FROM macs", kFirstMac, kLastMac, &next);
    if (result == StoreResult::kOk) {
      // The subselect gives the MAC the connection's device, or NULL while no serial or upload has
      // named one; AllocateSerial and RecordUpload fill it in later.
      Statement insert(db_,
                       "INSERT INTO macs(mac, connection, device, allocated_at) VALUES(?1, ?2, "
                       "(SELECT device FROM connections WHERE id = ?2), ?3)");
      if (!insert.Bind(1, ToColumn(next)).Bind(2, connection).Bind(3, time_ms).Run()) {
        result = StoreResult::kFailed;
      }
    }
    if (!Finish(result == StoreResult::kOk)) return StoreResult::kFailed;
    if (result == StoreResult::kOk) *mac = next;
    return result;
  }

  StoreResult RecordUpload(int64_t connection, int64_t time_ms, const Upload& upload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Exec("BEGIN IMMEDIATE")) return StoreResult::kFailed;
    bool stored = false;
    {
      Statement insert(db_,
                       "INSERT INTO uploads(kind, device, connection, received_at, line) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)");
      stored = insert.Bind(1, std::string(UploadWord(upload.kind)))
                   .Bind(2, ToColumn(upload.device))
                   .Bind(3, connection)
                   .Bind(4, time_ms)
                   .Bind(5, upload.line)
                   .Run();
      // Read even when the insert failed; the loop below is then skipped because stored is false.
      int64_t id = sqlite3_last_insert_rowid(db_);
      // Rows are numbered from 1 in their upload's order, and the first failing insert ends the
      // loop.
      for (size_t i = 0; stored && i < upload.rows.size(); ++i) {
        const UploadRow& row = upload.rows[i];
        Statement row_insert(db_,
                             "INSERT INTO upload_rows(upload, position, name, status, details, "
                             "value) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        stored = row_insert.Bind(1, id)
                     .Bind(2, static_cast<int64_t>(i + 1))
                     .Bind(3, row.name)
                     .Bind(4, row.status)
                     .Bind(5, row.details)
                     .Bind(6, row.value)
                     .Run();
      }
      // Device 0 names no device, so it never claims the connection or its MACs.
      if (stored && upload.device != 0) {
        int64_t device = ToColumn(upload.device);
        Statement owner(db_, "UPDATE connections SET device = ?1 WHERE id = ?2 AND device IS NULL");
        Statement macs(db_, "UPDATE macs SET device = ?1 WHERE connection = ?2 AND device IS NULL");
        stored = owner.Bind(1, device).Bind(2, connection).Run() &&
                 macs.Bind(1, device).Bind(2, connection).Run();
      }
    }
    if (!Finish(stored)) return StoreResult::kFailed;
    return stored ? StoreResult::kOk : StoreResult::kFailed;
  }

  StoreResult History(uint64_t serial, DeviceHistory* history) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *history = DeviceHistory{};
    history->serial = serial;
    // The serial is used as the device key, since a connection's device is set from its serial.
    int64_t device = ToColumn(serial);
    {
      Statement query(db_,
                      "SELECT s.serial, s.connection, c.station, s.allocated_at FROM serials s "
                      "JOIN connections c ON c.id = s.connection WHERE s.serial = ?1");
      query.Bind(1, device);
      int rc = query.Step();
      if (rc == SQLITE_ROW) {
        history->serial_allocated = true;
        history->serial_record =
            AllocationRecord{serial, serial, query.Int(1), query.Text(2), query.Int(3)};
      } else if (rc != SQLITE_DONE) {
        return StoreResult::kFailed;
      }
    }
    if (!ReadAllocations(
            "SELECT m.mac, m.device, m.connection, c.station, m.allocated_at FROM macs m "
            "JOIN connections c ON c.id = m.connection WHERE m.device = ?1 ORDER BY m.mac",
            &device, &history->macs) ||
        !ReadUploads("WHERE u.device = ?1", &device, &history->uploads)) {
      return StoreResult::kFailed;
    }
    // Any one of serial, MAC or upload is enough for kOk; only a device with none of them is
    // kNotFound.
    if (!history->serial_allocated && history->macs.empty() && history->uploads.empty()) {
      return StoreResult::kNotFound;
    }
    return StoreResult::kOk;
  }

  StoreResult Contents(StoreContents* contents) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *contents = StoreContents{};
    bool ok = ReadAllocations(
                  "SELECT s.serial, s.serial, s.connection, c.station, s.allocated_at FROM "
                  "serials s JOIN connections c ON c.id = s.connection ORDER BY s.serial",
                  nullptr, &contents->serials) &&
              ReadAllocations(
                  "SELECT m.mac, m.device, m.connection, c.station, m.allocated_at FROM macs m "
                  "JOIN connections c ON c.id = m.connection ORDER BY m.mac",
                  nullptr, &contents->macs) &&
              ReadUploads("", nullptr, &contents->uploads);
    return ok ? StoreResult::kOk : StoreResult::kFailed;
  }

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }

 private:
  // Ends the open transaction: commits when `commit`, else rolls back. False when the commit
  // failed (then nothing of the transaction is kept).
  bool Finish(bool commit) {
    // A failed COMMIT falls through to ROLLBACK and returns false; a requested rollback returns
    // true, so the caller's own result stands.
    if (commit && Exec("COMMIT")) return true;
    Exec("ROLLBACK");
    return !commit;
  }

  // With first 10 and last 20: an empty table gives 10, a MAX of 14 gives 15, a MAX below 10 is
  // raised to 10, and a MAX of 20 gives 21, past last, so kExhausted.
  StoreResult NextValue(const char* sql, uint64_t first, uint64_t last, uint64_t* next) {
    Statement query(db_, sql);
    if (query.Step() != SQLITE_ROW) return StoreResult::kFailed;
    uint64_t value = query.IsNull(0) ? first : FromColumn(query.Int(0)) + 1;
    if (value < first) value = first;
    if (value > last) return StoreResult::kExhausted;
    *next = value;
    return StoreResult::kOk;
  }

  // `key`, when given, is bound to ?1.
  bool ReadAllocations(const char* sql, const int64_t* key, std::vector<AllocationRecord>* out) {
    // The query is one of the constant strings of this class, and only key is bound, to ?1.
    Statement query(db_, sql);
    if (key != nullptr) query.Bind(1, *key);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
      // A NULL device, from a MAC allocated before its connection had one, is reported as 0.
      out->push_back(AllocationRecord{FromColumn(query.Int(0)),
                                      query.IsNull(1) ? 0 : FromColumn(query.Int(1)), query.Int(2),
                                      query.Text(3), query.Int(4)});
    }
    return rc == SQLITE_DONE;
  }

  // where is one of the constant fragments of History or Contents, or empty for every upload.
  bool ReadUploads(const std::string& where, const int64_t* key, std::vector<UploadRecord>* out) {
    std::string sql =
        "SELECT u.id, u.kind, u.device, u.connection, c.station, u.received_at FROM uploads u "
        "JOIN connections c ON c.id = u.connection " +
        where + " ORDER BY u.id";
    Statement query(db_, sql.c_str());
    if (key != nullptr) query.Bind(1, *key);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
      UploadRecord record;
      record.id = query.Int(0);
      // One upload with an unknown kind word fails the whole read.
      if (!KindFromWord(query.Text(1), &record.kind)) return false;
      record.device = FromColumn(query.Int(2));
      record.connection = query.Int(3);
      record.station = query.Text(4);
      record.time_ms = query.Int(5);
      out->push_back(std::move(record));
    }
    if (rc != SQLITE_DONE) return false;
    // The rows are read only after the upload query has finished, with one query per upload, in
    // position order.
    for (UploadRecord& record : *out) {
      Statement rows(db_,
                     "SELECT name, status, details, value FROM upload_rows WHERE upload = ?1 "
                     "ORDER BY position");
      rows.Bind(1, record.id);
      while ((rc = rows.Step()) == SQLITE_ROW) {
        record.rows.push_back(UploadRow{rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3)});
      }
      if (rc != SQLITE_DONE) return false;
    }
    return true;
  }

  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<ResultStore> OpenSqliteStore(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE creates a missing file; the tables come later from kSchema.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may return a handle even when opening fails; it carries the message and is closed
    // here.
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(db);
  // Waits up to 10 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 10000);
  // Write-ahead log, and every commit synced: an allocation answered is an allocation kept.
  char* message = nullptr;
  bool wal = false;
  sqlite3_exec(
      db, "PRAGMA journal_mode=WAL",
      [](void* out, int, char** values, char**) {
        *static_cast<bool*>(out) = values[0] != nullptr && std::string(values[0]) == "wal";
        return 0;
      },
      &wal, &message);
  sqlite3_free(message);
  if (!wal || !store->Exec("PRAGMA synchronous=FULL") || !store->Exec("PRAGMA foreign_keys=ON") ||
      !store->Exec(kSchema)) {
    if (error) *error = sqlite3_errmsg(db);
    return nullptr;
  }
  return store;
}

}  // namespace provar::testserver
