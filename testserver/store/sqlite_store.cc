/*
 * Keeps the result store in one SQLite file. Unless read-only, a writing connection is opened
 * first; it turns on WAL and full sync and migrates the schema inside one BEGIN IMMEDIATE
 * transaction. Only then is the reading connection opened, so its prepared queries meet the
 * migrated tables. Statement wraps one prepared statement whose chained binds share a single
 * success flag, SqliteWriter supplies the transaction and insert steps, and SqliteReader streams
 * records to sinks in key order. Both go to a GroupCommitStore with the configured ranges, which
 * must start before the store is returned.
 */
#include "testserver/store/sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include "testserver/results/schema.h"
#include "testserver/results/sql.h"
#include "testserver/store/group_commit_store.h"
#include "testserver/store/schema.h"

namespace provar::testserver {
namespace {

// Both connections wait up to this long for a lock that another connection holds before a
// statement fails as busy.
constexpr int kBusyTimeoutMs = 10000;

// Device identifiers are 64-bit unsigned; SQLite integers are signed of the same width.
int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }
// The casts round-trip exactly: a value with the top bit set is stored as a negative integer and
// comes back bit for bit.
uint64_t FromColumn(int64_t value) { return static_cast<uint64_t>(value); }

// One statement, prepared once and reused; every value from outside is bound, never pasted
// into the text.
class Statement {
 public:
  // A length of -1 reads the text up to its NUL; on failure prepared_ stays false, so every later
  // run fails at Step.
  Statement(sqlite3* db, const char* sql) {
    prepared_ =
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return prepared_; }
  // Ready for a new run: the last one's state and values gone.
  Statement& Use() {
    if (stmt_ == nullptr) return *this;  // not prepared: every use fails (ok_ stays false)
    // The statement is reset before its bindings are cleared, and ok_ restarts from prepared_, so
    // a bind that failed in the previous run does not fail this one.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    ok_ = prepared_;
    return *this;
  }
  // Once a bind fails, ok_ stays false, later binds are skipped and Step returns SQLITE_ERROR, so
  // a whole chain reports its failure once, at Step or Run.
  Statement& Bind(int index, int64_t value) {
    if (ok_) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  Statement& Bind(int index, const std::string& value) {
    if (ok_) {
      ok_ = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK;
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Only SQLITE_DONE counts as success, so a statement that yields a row fails here; the reset
  // leaves it inactive until its next Use.
  bool Run() {
    bool done = Step() == SQLITE_DONE;
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
    return done;
  }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  // The whole text, NUL bytes included.
  std::string Text(int column) {
    // The text is fetched before its size, so the byte count is that of the returned text; a NULL
    // column gives an empty string.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool prepared_ = false;
  bool ok_ = false;
};

struct Connection {
  explicit Connection(sqlite3* handle) : db(handle) {}
  ~Connection() { sqlite3_close_v2(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == 0; }
  std::string Error() { return sqlite3_errmsg(db); }
  sqlite3* db;
};

// The one writing connection. Members are initialized in declaration order, so c_ is set before
// the statements and results_ that prepare against its handle; it is built only after migration,
// so the tables already exist.
class SqliteWriter : public StoreWriter {
 public:
  explicit SqliteWriter(std::unique_ptr<Connection> connection)
      : c_(std::move(connection)),
        begin_(c_->db, "BEGIN IMMEDIATE"),
        commit_(c_->db, "COMMIT"),
        rollback_(c_->db, "ROLLBACK"),
        highest_serial_(c_->db, "SELECT MAX(serial) FROM serials WHERE serial BETWEEN ?1 AND ?2"),
        highest_mac_(c_->db, "SELECT MAX(mac) FROM macs WHERE mac BETWEEN ?1 AND ?2"),
        insert_connection_(c_->db,
                           "INSERT INTO connections(station, module, version, peer, opened_at) "
                           "VALUES(?1, ?2, ?3, ?4, ?5)"),
        insert_serial_(c_->db,
                       "INSERT INTO serials(serial, connection, allocated_at) VALUES(?1, ?2, ?3)"),
        insert_mac_(c_->db,
                    "INSERT INTO macs(mac, connection, device, allocated_at) VALUES(?1, ?2, "
                    "(SELECT device FROM connections WHERE id = ?2), ?3)"),
        insert_upload_(c_->db,
                       "INSERT INTO uploads(kind, device, connection, received_at, line) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)"),
        insert_row_(c_->db,
                    "INSERT INTO upload_rows(upload, position, name, status, details, value) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"),
        connection_device_(c_->db,
                           "UPDATE connections SET device = ?1 WHERE id = ?2 AND device IS NULL"),
        macs_device_(c_->db,
                     "UPDATE macs SET device = ?1 WHERE connection = ?2 AND device IS NULL") {}

  bool prepared() const {
    for (const Statement* s : {&begin_, &commit_, &rollback_, &highest_serial_, &highest_mac_,
                               &insert_connection_, &insert_serial_, &insert_mac_, &insert_upload_,
                               &insert_row_, &connection_device_, &macs_device_}) {
      if (!s->prepared()) return false;
    }
    return true;
  }
  std::string Error() { return c_->Error(); }

  // IMMEDIATE takes the write lock at BEGIN, so no other connection writes between a Highest and
  // the insert that follows it.
  bool Begin() override { return begin_.Use().Run(); }
  bool Commit() override { return commit_.Use().Run(); }
  void Rollback() override {
    // SQLite may already have rolled back after some errors; outside a transaction autocommit is
    // on and ROLLBACK is not run.
    if (!sqlite3_get_autocommit(c_->db)) rollback_.Use().Run();
  }
  // BEGIN IMMEDIATE already holds the file's write lock.
  bool LockValues(ValueKind) override { return true; }

  // MAX over an empty range is one row holding NULL, read as found false. With serials 520010002
  // and 520010003 stored and the default range, found is true and highest is 520010003.
  bool Highest(ValueKind kind, const ValueRange& range, bool* found, uint64_t* highest) override {
    Statement& query = kind == ValueKind::kSerial ? highest_serial_ : highest_mac_;
    query.Use().Bind(1, ToColumn(range.first)).Bind(2, ToColumn(range.last));
    bool ok = query.Step() == SQLITE_ROW;
    if (ok) {
      *found = !query.IsNull(0);
      *highest = *found ? FromColumn(query.Int(0)) : 0;
    }
    query.Use();
    return ok;
  }

  // The device column stays NULL until a serial or an upload assigns one; the rowid read is this
  // connection's own last insert.
  bool InsertConnection(const StationConnection& station, int64_t time_ms, int64_t* id) override {
    if (!insert_connection_.Use()
             .Bind(1, station.station)
             .Bind(2, station.module)
             .Bind(3, station.version)
             .Bind(4, station.peer)
             .Bind(5, time_ms)
             .Run()) {
      return false;
    }
    *id = sqlite3_last_insert_rowid(c_->db);
    return true;
  }

  // The primary key makes a duplicate serial fail. The serial also becomes the connection's device
  // and tags those of its MACs that have none.
  bool InsertSerial(uint64_t serial, int64_t connection, int64_t time_ms) override {
    return insert_serial_.Use()
               .Bind(1, ToColumn(serial))
               .Bind(2, connection)
               .Bind(3, time_ms)
               .Run() &&
           AssignDevice(serial, connection);
  }

  bool InsertMac(uint64_t mac, int64_t connection, int64_t time_ms) override {
    // The subquery copies the connection's device at insert time: NULL before the connection has
    // one, its serial once it does.
    return insert_mac_.Use().Bind(1, ToColumn(mac)).Bind(2, connection).Bind(3, time_ms).Run();
  }

  bool InsertUpload(int64_t connection, int64_t time_ms, const Upload& upload) override {
    if (!insert_upload_.Use()
             .Bind(1, std::string(UploadWord(upload.kind)))
             .Bind(2, ToColumn(upload.device))
             .Bind(3, connection)
             .Bind(4, time_ms)
             .Bind(5, upload.line)
             .Run()) {
      return false;
    }
    // Read before the row inserts, which would change the last rowid; the rows and the results
    // record are keyed on it.
    int64_t id = sqlite3_last_insert_rowid(c_->db);
    for (size_t i = 0; i < upload.rows.size(); ++i) {
      const UploadRow& row = upload.rows[i];
      if (!insert_row_.Use()
               .Bind(1, id)
               .Bind(2, static_cast<int64_t>(i + 1))
               .Bind(3, row.name)
               .Bind(4, row.status)
               .Bind(5, row.details)
               .Bind(6, row.value)
               .Run()) {
        return false;
      }
    }
    // The upload also becomes a run or a calibration record, in the same transaction.
    if (!results_.Record(id, upload.kind)) return false;
    return upload.device == 0 || AssignDevice(upload.device, connection);
  }

 private:
  // Both updates fill only NULLs, so a connection keeps the first device it was given, and
  // repeated calls change nothing.
  bool AssignDevice(uint64_t device, int64_t connection) {
    return connection_device_.Use().Bind(1, ToColumn(device)).Bind(2, connection).Run() &&
           macs_device_.Use().Bind(1, ToColumn(device)).Bind(2, connection).Run();
  }

  std::unique_ptr<Connection> c_;
  Statement begin_, commit_, rollback_, highest_serial_, highest_mac_, insert_connection_,
      insert_serial_, insert_mac_, insert_upload_, insert_row_, connection_device_, macs_device_;
  ResultsRecorder results_{LinkSqlite(c_->db)};  // the results model (results/schema.h)
};

// LEFT JOIN keeps an upload without rows as one line whose row columns are NULL; the trailing
// space lets a WHERE or the ordering be appended, and ordering by id then position keeps each
// upload's rows together.
constexpr const char* kUploadsQuery =
    "SELECT u.id, u.kind, u.device, u.connection, c.station, u.received_at, r.name, r.status, "
    "r.details, r.value FROM uploads u JOIN connections c ON c.id = u.connection "
    "LEFT JOIN upload_rows r ON r.upload = u.id ";
constexpr const char* kUploadsOrder = " ORDER BY u.id, r.position";

class SqliteReader : public StoreReader {
 public:
  // The serial queries select the serial twice: the second fills the record's device, since a
  // serial's device is the serial itself. Preparing fails here when a table is missing.
  explicit SqliteReader(std::unique_ptr<Connection> connection)
      : c_(std::move(connection)),
        all_serials_(c_->db,
                     "SELECT s.serial, s.serial, s.connection, c.station, s.allocated_at FROM "
                     "serials s JOIN connections c ON c.id = s.connection ORDER BY s.serial"),
        one_serial_(c_->db,
                    "SELECT s.serial, s.serial, s.connection, c.station, s.allocated_at FROM "
                    "serials s JOIN connections c ON c.id = s.connection WHERE s.serial = ?1"),
        all_macs_(c_->db,
                  "SELECT m.mac, m.device, m.connection, c.station, m.allocated_at FROM macs m "
                  "JOIN connections c ON c.id = m.connection ORDER BY m.mac"),
        device_macs_(c_->db,
                     "SELECT m.mac, m.device, m.connection, c.station, m.allocated_at FROM macs m "
                     "JOIN connections c ON c.id = m.connection WHERE m.device = ?1 ORDER BY "
                     "m.mac"),
        all_uploads_(c_->db, (std::string(kUploadsQuery) + kUploadsOrder).c_str()),
        device_uploads_(
            c_->db, (std::string(kUploadsQuery) + "WHERE u.device = ?1" + kUploadsOrder).c_str()) {}

  bool prepared() const {
    for (const Statement* s : {&all_serials_, &one_serial_, &all_macs_, &device_macs_,
                               &all_uploads_, &device_uploads_}) {
      if (!s->prepared()) return false;
    }
    return true;
  }

  bool Serials(const uint64_t* serial, const AllocationSink& sink) override {
    return ReadAllocations(serial ? one_serial_ : all_serials_, serial, sink);
  }
  bool Macs(const uint64_t* device, const AllocationSink& sink) override {
    return ReadAllocations(device ? device_macs_ : all_macs_, device, sink);
  }

  bool Uploads(const uint64_t* device, const UploadSink& sink) override {
    Statement& query = device ? device_uploads_ : all_uploads_;
    query.Use();
    if (device) query.Bind(1, ToColumn(*device));
    UploadAssembler uploads(sink);
    int rc;
    bool ok = true;
    // Each result line repeats its upload's header beside one row; a NULL name marks an upload
    // with no rows and is passed on as a null row.
    while (ok && (rc = query.Step()) == SQLITE_ROW) {
      UploadRecord header;
      header.id = query.Int(0);
      ok = KindFromWord(query.Text(1), &header.kind);
      header.device = FromColumn(query.Int(2));
      header.connection = query.Int(3);
      header.station = query.Text(4);
      header.time_ms = query.Int(5);
      UploadRow row{query.Text(6), query.Text(7), query.Text(8), query.Text(9)};
      ok = ok && uploads.Add(header, query.IsNull(6) ? nullptr : &row);
    }
    // Success needs the query to have run to SQLITE_DONE: a sink or assembler that stops early
    // leaves rc at SQLITE_ROW and ok false.
    ok = ok && rc == SQLITE_DONE && uploads.Finish();
    query.Use();
    return ok;
  }

 private:
  bool ReadAllocations(Statement& query, const uint64_t* key, const AllocationSink& sink) {
    query.Use();
    if (key) query.Bind(1, ToColumn(*key));
    int rc;
    bool ok = true;
    while (ok && (rc = query.Step()) == SQLITE_ROW) {
      // A NULL device column, from a MAC not yet tied to a device, gives 0.
      ok = sink(AllocationRecord{FromColumn(query.Int(0)),
                                 query.IsNull(1) ? 0 : FromColumn(query.Int(1)), query.Int(2),
                                 query.Text(3), query.Int(4)});
    }
    ok = ok && rc == SQLITE_DONE;
    query.Use();
    return ok;
  }

  std::unique_ptr<Connection> c_;
  Statement all_serials_, one_serial_, all_macs_, device_macs_, all_uploads_, device_uploads_;
};

// Lends a connection, without owning it, to MigrateSchema and CheckSchema.
class SqliteSchema : public SchemaConnection {
 public:
  explicit SqliteSchema(Connection* c) : c_(c) {}
  bool Exec(const char* sql) override { return c_->Exec(sql); }
  // Looks in sqlite_master first: a file with serials but no schema_version reports version 1 and
  // an empty one reports 0, both with present false. A schema_version table with no row is no
  // error and gives the same answer.
  bool ReadVersion(bool* present, int* version) override {
    *present = false;
    *version = 0;
    Statement tables(c_->db,
                     "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'), "
                     "(SELECT COUNT(*) FROM sqlite_master WHERE name = 'serials')");
    if (tables.Use().Step() != SQLITE_ROW) return false;
    if (tables.Int(1) > 0) *version = 1;  // written before versions were recorded
    if (tables.Int(0) == 0) return true;
    Statement recorded(c_->db, "SELECT version FROM schema_version");
    int rc = recorded.Use().Step();
    if (rc == SQLITE_ROW) {
      *present = true;
      *version = static_cast<int>(recorded.Int(0));
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
  std::string LastError() override { return c_->Error(); }

 private:
  Connection* c_;
};

// Opened for writing with `flags`, or for reading only (flags 0) without leaving anything beside
// the file (results/sql.h).
std::unique_ptr<Connection> Open(const std::string& path, int flags, std::string* error) {
  sqlite3* db = nullptr;
  int rc = flags == 0 ? OpenSqliteForReading(path, &db)
                      : sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Built before rc is checked, so a handle that SQLite returns along with a failed open is still
  // closed.
  auto connection = std::make_unique<Connection>(db);
  if (rc != SQLITE_OK) {
    *error = db ? connection->Error() : "cannot open the database";
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return connection;
}

// Write-ahead log, and every commit synced: an allocation answered is an allocation kept.
bool Configure(Connection* c) {
  bool wal = false;
  sqlite3_exec(
      c->db, "PRAGMA journal_mode=WAL",
      [](void* out, int, char** values, char**) {
        *static_cast<bool*>(out) = values[0] != nullptr && std::string(values[0]) == "wal";
        return 0;
      },
      &wal, nullptr);
  // FULL syncs at every commit; foreign_keys makes SQLite enforce the REFERENCES clauses, which it
  // leaves unenforced by default.
  return wal && c->Exec("PRAGMA synchronous=FULL") && c->Exec("PRAGMA foreign_keys=ON");
}

std::unique_ptr<StoreWriter> OpenWriter(const std::string& path, const StoreOptions& options,
                                        std::string* error) {
  const bool create = options.create && !options.existing_only;
  auto c = Open(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), error);
  if (!c) return nullptr;
  // SQLite falls back to reading a file it may not write; a server must not start on that.
  if (sqlite3_db_readonly(c->db, "main") == 1) {
    *error = "cannot write the database (no write permission)";
    return nullptr;
  }
  if (!Configure(c.get())) {
    *error = c->Error();
    return nullptr;
  }
  SqliteSchema schema(c.get());
  // The write lock is held from before the version is read until COMMIT, so another server opening
  // the same file waits for it and then reads the migrated version.
  if (!c->Exec("BEGIN IMMEDIATE")) {
    *error = c->Error();
    return nullptr;
  }
  if (options.existing_only) {
    bool present = false;
    int version = 0;
    if (!schema.ReadVersion(&present, &version)) {
      *error = c->Error();
      c->Exec("ROLLBACK");
      return nullptr;
    }
    // An empty file, or one without the store's tables, is refused before MigrateSchema could
    // create them; a file written before versions were recorded passes at version 1.
    if (!present && version == 0) {
      *error = "not a provar-server database (no schema version recorded)";
      c->Exec("ROLLBACK");
      return nullptr;
    }
  }
  if (!MigrateSchema(&schema, SqliteMigrations(), error, options.progress) || !c->Exec("COMMIT")) {
    // error was cleared on entry and MigrateSchema fills it on its own failures, so an empty one
    // means that COMMIT failed.
    if (error->empty()) *error = c->Error();
    // Undoes any steps already applied; a failed COMMIT may leave the transaction open.
    c->Exec("ROLLBACK");
    return nullptr;
  }
  auto writer = std::make_unique<SqliteWriter>(std::move(c));
  if (!writer->prepared()) {
    *error = writer->Error();
    return nullptr;
  }
  return writer;
}

}  // namespace

std::unique_ptr<ResultStore> OpenSqliteStore(const std::string& path, const StoreOptions& options,
                                             std::string* error) {
  error->clear();
  bool may_create = options.create && !options.read_only && !options.existing_only;
  // Only a regular file with something in it is opened: a folder, a FIFO (which would block the
  // open) or a device is refused, and an empty file is no provar-server database.
  std::string problem = CheckSqliteFile(path);
  // A problem is passed over only when nothing exists at the path and this open may create the
  // file: a new path with create on goes ahead, while an existing folder is refused.
  if (!problem.empty() && !(may_create && ::access(path.c_str(), F_OK) != 0)) {
    *error = problem;
    return nullptr;
  }
  std::unique_ptr<StoreWriter> writer;
  // The writer comes first because it may create the file and it migrates it, both of which the
  // reading connection below needs.
  if (!options.read_only) {
    writer = OpenWriter(path, options, error);
    if (!writer) return nullptr;
  }
  // A writing store reads through a second, read-only connection to the same file; a read-only
  // store opens with flags 0.
  auto c = Open(path, options.read_only ? 0 : SQLITE_OPEN_READONLY, error);
  if (!c) return nullptr;
  if (options.read_only) {
    SqliteSchema schema(c.get());
    // Nothing migrates a read-only store, so its schema must be exactly at the last step.
    if (!CheckSchema(&schema, SqliteMigrations(), error)) return nullptr;
  }
  auto reader = std::make_unique<SqliteReader>(std::move(c));
  // Queries fail to prepare when the store's tables are missing.
  if (!reader->prepared()) {
    *error = "not a provar-server database";
    return nullptr;
  }
  // One writer: SQLite lets one connection write at a time.
  std::vector<std::unique_ptr<StoreWriter>> writers;
  if (writer) writers.push_back(std::move(writer));
  auto store = std::make_unique<GroupCommitStore>(std::move(writers), std::move(reader),
                                                  options.serial_ranges, options.mac_ranges);
  if (!store->Start(error)) return nullptr;
  return store;
}

}  // namespace provar::testserver
