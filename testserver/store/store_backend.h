// What a database must offer the store: a writer's transaction steps and a reader's queries.
// Each back end (SQLite, PostgreSQL) implements both on its own connection; GroupCommitStore
// turns them into a ResultStore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "testserver/store/result_store.h"

namespace provar::testserver {

enum class ValueKind { kSerial, kMac };

// One connection that writes. Every step but Begin/Commit/Rollback runs inside the open
// transaction; statements are prepared once, when the connection is opened.
class StoreWriter {
 public:
  virtual ~StoreWriter() = default;
  virtual bool Begin() = 0;
  // True when the transaction is on disk.
  virtual bool Commit() = 0;
  virtual void Rollback() = 0;

  // Keeps every other writer of the database off `kind` until the transaction ends.
  virtual bool LockValues(ValueKind kind) = 0;
  // Keeps every other writer off the aggregate rows (daily counts, units) that these uploads on
  // these connections (one connection per upload) may change, until the transaction
  // ends; taken before any upload of the transaction touches them. Where one writer has the
  // database to itself, there is nothing to take.
  virtual bool LockAggregates(const std::vector<int64_t>& connections,
                              const std::vector<const Upload*>& uploads) {
    (void)connections;
    (void)uploads;
    return true;
  }
  // The transaction will insert this many uploads: a writer may take their ids in one go.
  virtual bool ReserveUploads(size_t count) {
    (void)count;
    return true;
  }
  // The last failure was the database giving up on the transaction to break a lock cycle or a
  // serialization conflict: the same transaction may pass when run again.
  virtual bool Retryable() const { return false; }
  // The highest value of `kind` already handed out inside `range` (*found false: none).
  virtual bool Highest(ValueKind kind, const ValueRange& range, bool* found, uint64_t* highest) = 0;
  // *id may be set only by the time Commit returns true (the writer may send the statement with
  // the commit).
  virtual bool InsertConnection(const StationConnection& station, int64_t time_ms, int64_t* id) = 0;
  // A serial also becomes the connection's device.
  virtual bool InsertSerial(uint64_t serial, int64_t connection, int64_t time_ms) = 0;
  virtual bool InsertMac(uint64_t mac, int64_t connection, int64_t time_ms) = 0;
  virtual bool InsertUpload(int64_t connection, int64_t time_ms, const Upload& upload) = 0;
};

using AllocationSink = std::function<bool(const AllocationRecord&)>;
using UploadSink = std::function<bool(const UploadRecord&)>;

// One connection that reads (read-only where the database allows it). Each query hands its
// records on one at a time, in order of value or id; `key` null means all, else the serial (or
// the device) to match. False when the query failed or the sink returned false.
class StoreReader {
 public:
  virtual ~StoreReader() = default;
  virtual bool Serials(const uint64_t* serial, const AllocationSink& sink) = 0;
  virtual bool Macs(const uint64_t* device, const AllocationSink& sink) = 0;
  virtual bool Uploads(const uint64_t* device, const UploadSink& sink) = 0;
};

// Upload kind from its stored word; false for a word no kind has.
bool KindFromWord(const std::string& word, UploadKind* kind);

// Turns the result of "uploads joined with their rows, by upload id and row position" back into
// whole uploads, one at a time.
class UploadAssembler {
 public:
  explicit UploadAssembler(const UploadSink& sink) : sink_(sink) {}
  // `header` is the upload's part of the result row; `row` null when it has no rows.
  bool Add(const UploadRecord& header, const UploadRow* row);
  // Hands on the last upload.
  bool Finish();

 private:
  const UploadSink& sink_;
  bool open_ = false;
  UploadRecord current_;
};

}  // namespace provar::testserver
