#include "testserver/store/pg_store.h"

#include <endian.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "testserver/results/schema.h"
#include "testserver/store/group_commit_store.h"
#include "testserver/store/schema.h"

namespace provar::testserver {
namespace {

// Type identifiers of the parameters we send (from the server's catalog; fixed since forever).
constexpr Oid kInt8 = 20;
constexpr Oid kBytea = 17;
constexpr Oid kText = 25;
constexpr Oid kInt8Array = 1016;
constexpr Oid kByteaArray = 1001;
constexpr Oid kTextArray = 1009;

// Keys of the advisory locks that serialise the servers sharing a database.
constexpr int64_t kMigrationLock = 0x70726f76617200;
// One lock for serials and MACs alike: two servers taking two locks in different orders could
// deadlock each other.
constexpr int64_t kAllocationLock = 0x70726f76617201;
// The first key of the two-key advisory locks on the aggregate rows uploads change (the second
// is a hash of the rows' name). PostgreSQL keeps one-key and two-key locks apart.
constexpr int32_t kAggregateLocks = 0x70726f76;

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result Wrap(PGresult* result) { return Result(result, &PQclear); }

// Parameters in binary form: 64-bit integers big-endian, byte strings as they are.
class Params {
 public:
  Params& Int(int64_t value) {
    uint64_t be = htobe64(static_cast<uint64_t>(value));
    return Add(std::string(reinterpret_cast<const char*>(&be), sizeof be));
  }
  Params& Bytes(const std::string& value) { return Add(value); }
  // A value in PostgreSQL's text form (for arrays: "{1,2,3}").
  Params& Text(std::string value) { return Add(std::move(value), 0); }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() {
    pointers_.clear();
    for (const std::string& v : values_) pointers_.push_back(v.data());
    return pointers_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& Add(std::string value, int format = 1) {
    lengths_.push_back(static_cast<int>(value.size()));
    formats_.push_back(format);
    values_.push_back(std::move(value));
    return *this;
  }
  std::vector<std::string> values_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A one-dimensional bytea[] in PostgreSQL's binary array form: each element as its bytes.
std::string ByteaArray(const std::vector<UploadRow>& rows, const std::string UploadRow::*field) {
  std::string out;
  auto put = [&out](uint32_t value) {
    uint32_t be = htobe32(value);
    out.append(reinterpret_cast<const char*>(&be), sizeof be);
  };
  put(rows.empty() ? 0 : 1);  // dimensions
  put(0);                     // no NULL elements
  put(kBytea);
  if (!rows.empty()) {
    put(static_cast<uint32_t>(rows.size()));
    put(1);  // lower bound
  }
  for (const UploadRow& row : rows) {
    put(static_cast<uint32_t>((row.*field).size()));
    out += row.*field;
  }
  return out;
}

// Columns of a binary result.
int64_t Int(const PGresult* result, int row, int column) {
  uint64_t be = 0;
  if (PQgetlength(result, row, column) == sizeof be) {
    std::memcpy(&be, PQgetvalue(result, row, column), sizeof be);
  }
  return static_cast<int64_t>(be64toh(be));
}
std::string Bytes(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}
bool IsNull(const PGresult* result, int row, int column) {
  return PQgetisnull(result, row, column) != 0;
}

struct StatementText {
  const char* name;
  std::string sql;
  std::vector<Oid> types;
};

// One libpq connection with its prepared statements; prepares them again after a reconnect.
class Connection {
 public:
  Connection(PGconn* conn, std::vector<StatementText> statements)
      : conn_(conn), statements_(std::move(statements)) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static PGconn* Connect(const std::string& uri, std::string* error) {
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      *error = Trimmed(PQerrorMessage(conn));
      PQfinish(conn);
      return nullptr;
    }
    // Notices ("already exists, skipping") are not for the operator.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return conn;
  }

  // Connected, with the session settings and statements in place.
  bool Ready() {
    if (ready_ && PQstatus(conn_) == CONNECTION_OK) return true;
    // A lost connection is opened again (the statements are gone with it).
    if (ready_ || PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
    ready_ = false;
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    // An answer only after the commit is on the server's disk, whatever the database's default.
    if (!Exec(session_settings_.c_str())) return false;
    for (const StatementText& s : statements_) {
      // Left over when an earlier attempt stopped half way.
      Exec(("DEALLOCATE " + std::string(s.name)).c_str());
      Result prepared = Wrap(PQprepare(conn_, s.name, s.sql.c_str(),
                                       static_cast<int>(s.types.size()), s.types.data()));
      if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return false;
    }
    ready_ = true;
    return true;
  }

  void set_session_settings(std::string sql) { session_settings_ = std::move(sql); }

  bool Exec(const char* sql) {
    Result result = Wrap(PQexec(conn_, sql));
    ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  bool Commit() {
    Result result =
        held_.empty() ? Wrap(PQexec(conn_, "COMMIT")) : Pipelined(nullptr, nullptr, "COMMIT");
    // A failed transaction "commits" as a rollback.
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
           std::strcmp(PQcmdStatus(result.get()), "COMMIT") == 0;
  }

  Result Run(const char* name, Params& params) {
    if (!held_.empty()) return Pipelined(name, &params, nullptr);
    return Wrap(PQexecPrepared(conn_, name, params.count(), params.values(), params.lengths(),
                               params.formats(), 1));
  }

  // Statements of which only success matters (BEGIN, locks, inserts) are held back and sent in
  // one round trip with the next statement whose answer is needed, or with COMMIT: a failure
  // among them fails that statement.
  // `answer`, when given, is called with the statement's answer once it comes (not at all when
  // the statement failed or was skipped: then the transaction fails).
  using Answer = std::function<void(const PGresult*)>;
  void Hold(const char* name, Params params, Answer answer = nullptr) {
    held_.push_back(Held{name, std::move(params), nullptr, std::move(answer)});
  }
  void HoldCommand(const char* sql) { held_.push_back(Held{nullptr, Params(), sql, nullptr}); }
  void DropHeld() { held_.clear(); }
  size_t held() const { return held_.size(); }
  // Sends what is held now, in one round trip; false when any of it failed.
  bool SendHeld() {
    if (held_.empty()) return true;
    Pipelined(nullptr, nullptr, nullptr);
    return pipeline_ok_;
  }
  // The SQLSTATE of the last statement that failed on this connection ("" if none since).
  std::string TakeFailedState() { return std::exchange(failed_state_, std::string()); }

  // Runs a query and hands its rows on one at a time, holding none of the others. A query that
  // fails before its first row because the connection was lost runs once more, reconnected.
  template <typename RowFn>
  bool Stream(const char* name, Params params, RowFn on_row) {
    for (int attempt = 0;; ++attempt) {
      bool delivered = false;
      if (StreamOnce(name, params, on_row, &delivered)) return true;
      if (attempt > 0 || delivered || PQstatus(conn_) == CONNECTION_OK) return false;
    }
  }

  std::string Error() { return Trimmed(PQerrorMessage(conn_)); }
  PGconn* get() { return conn_; }

  // Asks the server to stop the running query.
  void Cancel() {
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
  }
  static std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  template <typename RowFn>
  bool StreamOnce(const char* name, Params& params, RowFn& on_row, bool* delivered) {
    if (!Ready()) return false;
    if (!PQsendQueryPrepared(conn_, name, params.count(), params.values(), params.lengths(),
                             params.formats(), 1) ||
        !PQsetSingleRowMode(conn_)) {
      return false;
    }
    bool ok = true;
    bool stopped = false;
    while (PGresult* raw = PQgetResult(conn_)) {
      Result result = Wrap(raw);
      ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_SINGLE_TUPLE) {
        *delivered = true;
        if (!stopped && !on_row(raw)) {
          stopped = true;
          Cancel();  // the rows still on their way are read and dropped
        }
      } else if (status != PGRES_TUPLES_OK) {
        ok = false;
      }
    }
    return ok && !stopped;
  }

  struct Held {
    const char* name;  // a prepared statement, or null for the command `sql`
    Params params;
    const char* sql;
    Answer answer;
  };

  bool Send(const char* name, Params* params, const char* sql) {
    if (name == nullptr)
      return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
    return PQsendQueryPrepared(conn_, name, params->count(), params->values(), params->lengths(),
                               params->formats(), 1) == 1;
  }

  // The held statements, then this one (if any), in one pipeline. The answer of the first that
  // failed, else the last one's.
  Result Pipelined(const char* name, Params* params, const char* sql) {
    std::vector<Held> held;
    held.swap(held_);
    pipeline_ok_ = false;
    if (PQenterPipelineMode(conn_) != 1) return Wrap(nullptr);
    size_t sent = 0;
    bool ok = true;
    for (Held& h : held) {
      if (!(ok = Send(h.name, &h.params, h.sql))) break;
      ++sent;
    }
    if (ok && (name != nullptr || sql != nullptr) && (ok = Send(name, params, sql))) ++sent;
    ok = PQpipelineSync(conn_) == 1 && ok;
    Result failed = Wrap(nullptr), last = Wrap(nullptr);
    // Each statement's results end with a null, the pipeline with its own result; the count
    // bounds the loop on a connection that broke.
    for (size_t ended = 0; ended <= sent;) {
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) {
        ++ended;
        continue;
      }
      Result result = Wrap(raw);
      ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (!failed) {
          const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
          failed_state_ = state ? state : "";
          failed = std::move(result);
        }
      } else if (ended < held.size() && held[ended].answer) {
        held[ended].answer(raw);
      } else if (ended + 1 == sent && ok) {
        last = std::move(result);
      }
    }
    PQexitPipelineMode(conn_);
    pipeline_ok_ = ok && !failed;
    if (failed) return failed;
    return last;
  }

  PGconn* conn_;
  std::vector<StatementText> statements_;
  std::vector<Held> held_;
  std::string failed_state_;
  bool pipeline_ok_ = false;  // every statement of the last pipeline went through
  std::string session_settings_ = "SET synchronous_commit = on";
  bool ready_ = false;
};

// Statements held back at most, before they are sent on: their answers, which the server writes
// while it reads the rest, stay far below what a socket buffers.
constexpr size_t kMostHeld = 256;

const std::vector<StatementText> kWriterStatements = {
    {"lock", "SELECT pg_advisory_xact_lock($1)", {kInt8}},
    // Ids for a transaction's uploads, taken in one round trip, so that each upload and the
    // results statements that follow it can be sent without waiting for its id.
    {"upload_ids",
     "SELECT nextval(pg_get_serial_sequence('uploads', 'id')) FROM generate_series(1, $1)",
     {kInt8}},
    {"highest_serial",
     "SELECT MAX(serial) FROM serials WHERE serial BETWEEN $1 AND $2",
     {kInt8, kInt8}},
    {"highest_mac", "SELECT MAX(mac) FROM macs WHERE mac BETWEEN $1 AND $2", {kInt8, kInt8}},
    {"insert_connection",
     "INSERT INTO connections(station, module, version, peer, opened_at) "
     "VALUES($1, $2, $3, $4, $5) RETURNING id",
     {kBytea, kBytea, kBytea, kText, kInt8}},
    // A transaction's serials in one statement; each becomes the device of its connection and
    // of the connection's MACs.
    {"insert_serials",
     "WITH s AS (SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::bigint[]) "
     "AS t(serial, connection, allocated_at)), "
     "i AS (INSERT INTO serials(serial, connection, allocated_at) SELECT * FROM s), "
     "d AS (SELECT DISTINCT ON (connection) serial, connection FROM s ORDER BY connection, "
     "serial), "
     "c AS (UPDATE connections SET device = d.serial FROM d "
     "WHERE connections.id = d.connection AND connections.device IS NULL) "
     "UPDATE macs SET device = d.serial FROM d "
     "WHERE macs.connection = d.connection AND macs.device IS NULL",
     {kInt8Array, kInt8Array, kInt8Array}},
    // A transaction's MACs in one statement, each with its connection's device.
    {"insert_macs",
     "INSERT INTO macs(mac, connection, device, allocated_at) "
     "SELECT t.mac, t.connection, c.device, t.allocated_at "
     "FROM unnest($1::bigint[], $2::bigint[], $3::bigint[]) AS t(mac, connection, allocated_at) "
     "LEFT JOIN connections c ON c.id = t.connection",
     {kInt8Array, kInt8Array, kInt8Array}},
    // An upload ($10: its id) with its rows (as arrays) in one statement; a device other than 0
    // also becomes the device of its connection and of the connection's MACs.
    {"insert_upload",
     "WITH u AS (INSERT INTO uploads(id, kind, device, connection, received_at, line) "
     "VALUES($10, $1, $2, $3, $4, $5) RETURNING id), "
     "r AS (INSERT INTO upload_rows(upload, position, name, status, details, value) "
     "SELECT u.id, t.position, t.name, t.status, t.details, t.value FROM u, "
     "unnest($6::bytea[], $7::bytea[], $8::bytea[], $9::bytea[]) WITH ORDINALITY "
     "AS t(name, status, details, value, position)), "
     "c AS (UPDATE connections SET device = $2 WHERE id = $3 AND device IS NULL AND $2 <> 0), "
     "m AS (UPDATE macs SET device = $2 WHERE connection = $3 AND device IS NULL AND $2 <> 0) "
     "SELECT id FROM u",
     {kText, kInt8, kInt8, kInt8, kBytea, kByteaArray, kByteaArray, kByteaArray, kByteaArray,
      kInt8}},
    // The shared rows uploads change, locked by name in the order of their keys, the same order
    // in every server. Uploads from two addresses of a station run side by side.
    {"lock_aggregates",
     "SELECT pg_advisory_xact_lock(" + std::to_string(kAggregateLocks) +
         ", k) FROM (SELECT DISTINCT hashtext(name) AS k FROM (" + ResultsUploadLockNames() +
         ") names ORDER BY k) s",
     {kInt8Array, kInt8Array, kTextArray}},
};

// The results model's statements for a new upload ($1: its id), prepared with the writer's own
// as "results_0", "results_1", ...; and, per upload kind, the names of those it runs, in order.
struct ResultsStatements {
  std::vector<std::string> names;
  std::vector<const char*> run, calibration;
};

const ResultsStatements& Results() {
  static const ResultsStatements statements = [] {
    ResultsStatements r;
    const std::vector<std::string>& all = ResultsLiveStatements(SqlDialect::kPostgres);
    for (size_t i = 0; i < all.size(); ++i) r.names.push_back("results_" + std::to_string(i));
    for (UploadKind kind : {UploadKind::kTest, UploadKind::kCalibration}) {
      for (const std::string& sql : ResultsLiveStatementsOf(SqlDialect::kPostgres, kind)) {
        const size_t at = static_cast<size_t>(std::find(all.begin(), all.end(), sql) - all.begin());
        (kind == UploadKind::kCalibration ? r.calibration : r.run).push_back(r.names[at].c_str());
      }
    }
    return r;
  }();
  return statements;
}

std::vector<StatementText> WriterStatements() {
  std::vector<StatementText> statements = kWriterStatements;
  const std::vector<std::string>& results = ResultsLiveStatements(SqlDialect::kPostgres);
  for (size_t i = 0; i < results.size(); ++i) {
    statements.push_back(StatementText{Results().names[i].c_str(), results[i], {kInt8}});
  }
  return statements;
}

class PgWriter : public StoreWriter {
 public:
  explicit PgWriter(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

  // BEGIN goes with the transaction's first statement whose answer is needed.
  bool Begin() override {
    locked_ = false;
    retryable_ = false;
    serials_.Clear();
    macs_.Clear();
    upload_ids_.clear();
    reads_.clear();
    c_->DropHeld();
    c_->TakeFailedState();
    if (!c_->Ready()) return false;
    c_->HoldCommand("BEGIN");
    return true;
  }
  bool Commit() override { return Flush() && c_->Commit(); }
  void Rollback() override {
    // The connection reports errors with their SQLSTATE (set where it is opened).
    const char* error = PQerrorMessage(c_->get());
    std::string state = c_->TakeFailedState();
    auto names = [](const char* text, const char* code) {
      return std::strstr(text, (std::string(" ") + code + ":").c_str()) != nullptr;
    };
    retryable_ =
        state == "40P01" || state == "40001" || names(error, "40P01") || names(error, "40001");
    c_->DropHeld();
    c_->Exec("ROLLBACK");
  }
  bool Retryable() const override { return retryable_; }

  bool LockAggregates(const std::vector<int64_t>& connections,
                      const std::vector<const Upload*>& uploads) override {
    std::string ids, devices, words;
    for (size_t i = 0; i < connections.size() && i < uploads.size(); ++i) {
      const char* comma = i == 0 ? "" : ",";
      ids.append(comma).append(std::to_string(connections[i]));
      devices.append(comma).append(std::to_string(static_cast<int64_t>(uploads[i]->device)));
      words.append(comma).append(UploadWord(uploads[i]->kind));  // plain letters: no quoting
    }
    c_->Hold("lock_aggregates",
             Params().Text("{" + ids + "}").Text("{" + devices + "}").Text("{" + words + "}"));
    return true;
  }

  bool LockValues(ValueKind) override {
    if (!locked_) c_->Hold("lock", Params().Int(kAllocationLock));
    locked_ = true;
    return true;
  }

  // The first read of a transaction also asks where the other kind stood in the range it was
  // last read in: the transaction's allocations of both kinds then wait for one round trip, sent
  // with BEGIN, the lock and the logins before them.
  bool Highest(ValueKind kind, const ValueRange& range, bool* found, uint64_t* highest) override {
    const Read* read = FindRead(kind, range);
    if (read == nullptr) {
      read = &AskHighest(kind, range);
      const ValueKind other = kind == ValueKind::kSerial ? ValueKind::kMac : ValueKind::kSerial;
      const LastRead& before = last_read_[Index(other)];
      if (before.known && FindRead(other, before.range) == nullptr) AskHighest(other, before.range);
      if (!Flush() || !c_->SendHeld()) return false;
    }
    last_read_[Index(kind)] = LastRead{true, range};
    if (!read->answered) return false;
    *found = read->found;
    *highest = read->highest;
    return true;
  }

  // Sent with the transaction's next round trip; the id comes with its answer.
  bool InsertConnection(const StationConnection& station, int64_t time_ms, int64_t* id) override {
    Params params;
    params.Bytes(station.station)
        .Bytes(station.module)
        .Bytes(station.version)
        .Bytes(station.peer)
        .Int(time_ms);
    *id = 0;
    c_->Hold("insert_connection", std::move(params), [id](const PGresult* r) {
      if (PQntuples(r) == 1) *id = Int(r, 0, 0);
    });
    return c_->held() < kMostHeld || c_->SendHeld();
  }

  // Allocations wait in the writer until the transaction's next other statement or its commit:
  // one round trip for all of them instead of one each.
  bool InsertSerial(uint64_t serial, int64_t connection, int64_t time_ms) override {
    serials_.Add(serial, connection, time_ms);
    return true;
  }

  bool InsertMac(uint64_t mac, int64_t connection, int64_t time_ms) override {
    macs_.Add(mac, connection, time_ms);
    return true;
  }

  bool ReserveUploads(size_t count) override {
    if (!Flush()) return false;
    Result result = c_->Run("upload_ids", Params().Int(static_cast<int64_t>(count)));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return false;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      upload_ids_.push_back(Int(result.get(), row, 0));
    }
    return true;
  }

  // The upload, its rows and its results statements are held with the transaction's other
  // statements: a batch of uploads goes in a round trip or two, not two per upload.
  bool InsertUpload(int64_t connection, int64_t time_ms, const Upload& upload) override {
    if (upload_ids_.empty() && !ReserveUploads(1)) return false;
    const int64_t id = upload_ids_.front();
    upload_ids_.pop_front();
    if (!Flush()) return false;
    Params params;
    params.Bytes(UploadWord(upload.kind))
        .Int(static_cast<int64_t>(upload.device))
        .Int(connection)
        .Int(time_ms)
        .Bytes(upload.line);
    params.Bytes(ByteaArray(upload.rows, &UploadRow::name))
        .Bytes(ByteaArray(upload.rows, &UploadRow::status))
        .Bytes(ByteaArray(upload.rows, &UploadRow::details))
        .Bytes(ByteaArray(upload.rows, &UploadRow::value))
        .Int(id);
    c_->Hold("insert_upload", std::move(params));
    // The upload also becomes a run or a calibration record, in the same transaction.
    const ResultsStatements& results = Results();
    for (const char* name :
         upload.kind == UploadKind::kCalibration ? results.calibration : results.run) {
      c_->Hold(name, Params().Int(id));
    }
    return c_->held() < kMostHeld || c_->SendHeld();
  }

 private:
  // Columns of allocations not yet sent, as PostgreSQL arrays in text form.
  struct Pending {
    std::string values, connections, times;
    void Add(uint64_t value, int64_t connection, int64_t time_ms) {
      // Appended piece by piece: GCC 12 at -O3 (Release) warns wrongly about
      // `const char* + std::string` here (-Wrestrict), and warnings are errors.
      const char* comma = values.empty() ? "" : ",";
      values.append(comma).append(std::to_string(value));
      connections.append(comma).append(std::to_string(connection));
      times.append(comma).append(std::to_string(time_ms));
    }
    void Clear() { values.clear(), connections.clear(), times.clear(); }
    bool empty() const { return values.empty(); }
    Params Sent() const {
      return std::move(
          Params().Text("{" + values + "}").Text("{" + connections + "}").Text("{" + times + "}"));
    }
  };

  // Held until the next statement whose answer is needed, or the commit.
  bool Flush() {
    if (!serials_.empty()) c_->Hold("insert_serials", serials_.Sent());
    if (!macs_.empty()) c_->Hold("insert_macs", macs_.Sent());
    serials_.Clear();
    macs_.Clear();
    return true;
  }

  // A read of the highest value of a kind in a range, asked in this transaction.
  struct Read {
    ValueKind kind;
    ValueRange range;
    bool answered = false;
    bool found = false;
    uint64_t highest = 0;
  };
  struct LastRead {
    bool known = false;
    ValueRange range{};
  };
  static size_t Index(ValueKind kind) { return kind == ValueKind::kSerial ? 0 : 1; }

  const Read* FindRead(ValueKind kind, const ValueRange& range) const {
    for (const Read& read : reads_) {
      if (read.kind == kind && read.range.first == range.first && read.range.last == range.last) {
        return &read;
      }
    }
    return nullptr;
  }
  // Held until the next round trip, which answers it.
  const Read& AskHighest(ValueKind kind, const ValueRange& range) {
    reads_.push_back(Read{kind, range});
    Read* read = &reads_.back();  // a deque keeps it where it is
    Params params;
    params.Int(static_cast<int64_t>(range.first)).Int(static_cast<int64_t>(range.last));
    c_->Hold(kind == ValueKind::kSerial ? "highest_serial" : "highest_mac", std::move(params),
             [read](const PGresult* r) {
               if (PQntuples(r) != 1) return;
               read->answered = true;
               read->found = !IsNull(r, 0, 0);
               read->highest = read->found ? static_cast<uint64_t>(Int(r, 0, 0)) : 0;
             });
    return *read;
  }

  std::unique_ptr<Connection> c_;
  Pending serials_, macs_;
  bool locked_ = false;  // the allocation lock is held until the transaction ends
  bool retryable_ = false;
  std::deque<int64_t> upload_ids_;  // taken for this transaction, not used yet
  std::deque<Read> reads_;          // this transaction's
  LastRead last_read_[2];           // per kind, over transactions
};

const std::vector<StatementText> kReaderStatements = {
    {"all_serials",
     "SELECT s.serial, s.serial, s.connection, c.station, s.allocated_at FROM serials s "
     "JOIN connections c ON c.id = s.connection ORDER BY s.serial",
     {}},
    {"one_serial",
     "SELECT s.serial, s.serial, s.connection, c.station, s.allocated_at FROM serials s "
     "JOIN connections c ON c.id = s.connection WHERE s.serial = $1",
     {kInt8}},
    {"all_macs",
     "SELECT m.mac, m.device, m.connection, c.station, m.allocated_at FROM macs m "
     "JOIN connections c ON c.id = m.connection ORDER BY m.mac",
     {}},
    {"device_macs",
     "SELECT m.mac, m.device, m.connection, c.station, m.allocated_at FROM macs m "
     "JOIN connections c ON c.id = m.connection WHERE m.device = $1 ORDER BY m.mac",
     {kInt8}},
    {"all_uploads",
     "SELECT u.id, u.kind, u.device, u.connection, c.station, u.received_at, r.name, r.status, "
     "r.details, r.value FROM uploads u JOIN connections c ON c.id = u.connection "
     "LEFT JOIN upload_rows r ON r.upload = u.id ORDER BY u.id, r.position",
     {}},
    {"device_uploads",
     "SELECT u.id, u.kind, u.device, u.connection, c.station, u.received_at, r.name, r.status, "
     "r.details, r.value FROM uploads u JOIN connections c ON c.id = u.connection "
     "LEFT JOIN upload_rows r ON r.upload = u.id WHERE u.device = $1 ORDER BY u.id, r.position",
     {kInt8}},
};

class PgReader : public StoreReader {
 public:
  explicit PgReader(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

  bool Serials(const uint64_t* serial, const AllocationSink& sink) override {
    return Allocations(serial ? "one_serial" : "all_serials", serial, sink);
  }
  bool Macs(const uint64_t* device, const AllocationSink& sink) override {
    return Allocations(device ? "device_macs" : "all_macs", device, sink);
  }
  bool Uploads(const uint64_t* device, const UploadSink& sink) override {
    UploadAssembler uploads(sink);
    bool ok =
        c_->Stream(device ? "device_uploads" : "all_uploads", KeyParams(device),
                   [&uploads](const PGresult* r) {
                     UploadRecord header;
                     header.id = Int(r, 0, 0);
                     if (!KindFromWord(Bytes(r, 0, 1), &header.kind)) return false;
                     header.device = static_cast<uint64_t>(Int(r, 0, 2));
                     header.connection = Int(r, 0, 3);
                     header.station = Bytes(r, 0, 4);
                     header.time_ms = Int(r, 0, 5);
                     UploadRow row{Bytes(r, 0, 6), Bytes(r, 0, 7), Bytes(r, 0, 8), Bytes(r, 0, 9)};
                     return uploads.Add(header, IsNull(r, 0, 6) ? nullptr : &row);
                   });
    return ok && uploads.Finish();
  }

 private:
  static Params KeyParams(const uint64_t* key) {
    Params params;
    if (key) params.Int(static_cast<int64_t>(*key));
    return params;
  }
  bool Allocations(const char* name, const uint64_t* key, const AllocationSink& sink) {
    return c_->Stream(name, KeyParams(key), [&sink](const PGresult* r) {
      return sink(AllocationRecord{static_cast<uint64_t>(Int(r, 0, 0)),
                                   IsNull(r, 0, 1) ? 0 : static_cast<uint64_t>(Int(r, 0, 1)),
                                   Int(r, 0, 2), Bytes(r, 0, 3), Int(r, 0, 4)});
    });
  }

  std::unique_ptr<Connection> c_;
};

class PgSchema : public SchemaConnection {
 public:
  explicit PgSchema(Connection* c) : c_(c) {}
  bool Exec(const char* sql) override { return c_->Exec(sql); }
  bool ReadVersion(bool* present, int* version) override {
    *present = false;
    *version = 0;
    Result table = Wrap(PQexecParams(conn(), "SELECT to_regclass('schema_version') IS NOT NULL", 0,
                                     nullptr, nullptr, nullptr, nullptr, 0));
    if (PQresultStatus(table.get()) != PGRES_TUPLES_OK) return false;
    if (std::strcmp(PQgetvalue(table.get(), 0, 0), "t") != 0) return true;
    Result recorded = Wrap(PQexecParams(conn(), "SELECT version FROM schema_version", 0, nullptr,
                                        nullptr, nullptr, nullptr, 0));
    if (PQresultStatus(recorded.get()) != PGRES_TUPLES_OK) return false;
    if (PQntuples(recorded.get()) > 0) {
      *present = true;
      *version = std::atoi(PQgetvalue(recorded.get(), 0, 0));
    }
    return true;
  }
  std::string LastError() override { return c_->Error(); }

 private:
  PGconn* conn() { return c_->get(); }
  Connection* c_;
};

// Writing connections per server: logins and allocations, and uploads.
constexpr int kWriters = 2;

// A writer on a connection whose schema is in place; null with *error set.
std::unique_ptr<StoreWriter> OpenWriter(std::unique_ptr<Connection> c, std::string* error) {
  if (!c->Ready()) {
    *error = c->Error();
    return nullptr;
  }
  // Errors with their SQLSTATE, so that a deadlock is told from other failures.
  PQsetErrorVerbosity(c->get(), PQERRORS_VERBOSE);
  return std::make_unique<PgWriter>(std::move(c));
}

}  // namespace

bool IsPostgresUri(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string PostgresUriWithDatabase(const std::string& uri, const std::string& name) {
  size_t authority = uri.find("://");
  if (authority == std::string::npos) return {};
  size_t query = uri.find('?', authority + 3);
  size_t path = uri.find('/', authority + 3);
  size_t end = path == std::string::npos || path > query ? query : path;
  return uri.substr(0, end) + "/" + name + (query == std::string::npos ? "" : uri.substr(query));
}

std::unique_ptr<ResultStore> OpenPostgresStore(const std::string& uri, const StoreOptions& options,
                                               std::string* error) {
  error->clear();
  std::vector<std::unique_ptr<StoreWriter>> writers;
  if (!options.read_only) {
    PGconn* raw = Connection::Connect(uri, error);
    if (!raw) return nullptr;
    auto c = std::make_unique<Connection>(raw, WriterStatements());
    // Servers starting together on one database migrate one after the other.
    PgSchema schema(c.get());
    std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")";
    if (!c->Exec("BEGIN") || !c->Exec(lock.c_str())) {
      *error = c->Error();
      return nullptr;
    }
    if (options.existing_only) {
      bool present = false;
      int version = 0;
      if (!schema.ReadVersion(&present, &version) || !present) {
        *error = present ? c->Error() : "not a provar-server database (no schema version recorded)";
        if (error->empty()) *error = "not a provar-server database (no schema version recorded)";
        c->Exec("ROLLBACK");
        return nullptr;
      }
    }
    if (!MigrateSchema(&schema, PostgresMigrations(), error, options.progress) || !c->Commit()) {
      if (error->empty()) *error = c->Error();
      c->Exec("ROLLBACK");
      return nullptr;
    }
    // Two writers: the backend of one connection runs on one core, and while one lane's commit
    // waits for the disk the other's statements run.
    writers.push_back(OpenWriter(std::move(c), error));
    for (int more = 1; more < kWriters && writers.back(); ++more) {
      PGconn* raw = Connection::Connect(uri, error);
      if (!raw) return nullptr;
      writers.push_back(OpenWriter(std::make_unique<Connection>(raw, WriterStatements()), error));
    }
    if (!writers.back()) return nullptr;
  }
  PGconn* raw = Connection::Connect(uri, error);
  if (!raw) return nullptr;
  auto c = std::make_unique<Connection>(raw, kReaderStatements);
  if (options.read_only) {
    PgSchema schema(c.get());
    if (!CheckSchema(&schema, PostgresMigrations(), error)) return nullptr;
  }
  c->set_session_settings("SET default_transaction_read_only = on");
  if (!c->Ready()) {
    *error = c->Error();
    return nullptr;
  }
  auto store = std::make_unique<GroupCommitStore>(
      std::move(writers), std::make_unique<PgReader>(std::move(c)), options.serial_ranges,
      options.mac_ranges, options.note);
  if (!store->Start(error)) return nullptr;
  return store;
}

}  // namespace provar::testserver
