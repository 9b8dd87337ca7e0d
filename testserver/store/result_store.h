// Where the test server keeps what it hands out and what it receives: one SQLite file by default,
// or a PostgreSQL database shared by several servers (store/store_open.h picks one from --db).
//
// The schema is a numbered list of migration steps per back end (sqlite_schema.cc,
// pg_schema.cc), applied in order at open and recorded in the table schema_version. A module
// that needs its own tables appends its steps to both lists, with the next numbers; a step is
// never edited once released, since databases in the field have already run it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testserver/protocol/upload.h"
#include "testserver/store/schema.h"

namespace provar::testserver {

// A block of serial numbers or MAC addresses, first and last included.
struct ValueRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// The blocks a server hands out unless its configuration names others.
inline constexpr uint64_t kFirstSerial = 520010002;
inline constexpr uint64_t kLastSerial = 530010000;
inline constexpr uint64_t kFirstMac = 0x0A5DC3002001;  // above the devices' default MAC
inline constexpr uint64_t kLastMac = 0x0A5DC3FFFFFF;
inline const std::vector<ValueRange> kDefaultSerialRanges = {{kFirstSerial, kLastSerial}};
inline const std::vector<ValueRange> kDefaultMacRanges = {{kFirstMac, kLastMac}};

// How a store is opened (store_open.h).
// Told of something the operator may want to know: one line of text.
using StoreNote = std::function<void(const std::string& text)>;

struct StoreOptions {
  std::vector<ValueRange> serial_ranges = kDefaultSerialRanges;  // used in this order
  std::vector<ValueRange> mac_ranges = kDefaultMacRanges;
  bool read_only = false;  // queries only: nothing is created, migrated or written
  bool create = true;      // a missing SQLite file is created (ignored when read_only)
  // Migrating only an existing provar-server database (provar-server migrate): an empty one,
  // or one without the store's tables, is refused instead of being set up.
  bool existing_only = false;
  MigrationProgress progress;  // told of each part of a migration
  StoreNote note;              // told of what the operator may want to know (a retry)
};

enum class StoreResult { kOk, kExhausted, kNotFound, kFailed };

// A logged-in station connection, as the station identified itself.
struct StationConnection {
  std::string station;  // station code as sent ("00001702")
  std::string module;
  std::string version;
  std::string peer;  // "address:port"
};

struct AllocationRecord {
  uint64_t value = 0;
  uint64_t device = 0;  // serial of the device it went to (0: not known)
  int64_t connection = 0;
  std::string station;
  int64_t time_ms = 0;
};

struct UploadRecord {
  int64_t id = 0;
  UploadKind kind = UploadKind::kTest;
  uint64_t device = 0;
  int64_t connection = 0;
  std::string station;
  int64_t time_ms = 0;
  std::vector<UploadRow> rows;
};

struct DeviceHistory {
  uint64_t serial = 0;
  bool serial_allocated = false;
  AllocationRecord serial_record;
  std::vector<AllocationRecord> macs;
  std::vector<UploadRecord> uploads;
};

struct StoreContents {
  std::vector<AllocationRecord> serials;
  std::vector<AllocationRecord> macs;
  std::vector<UploadRecord> uploads;
};

// Receives the whole store one record at a time: serials by value, then MACs by value, then
// uploads by id, each with its rows. Returning false stops the walk.
class StoreVisitor {
 public:
  virtual ~StoreVisitor() = default;
  virtual bool Serial(const AllocationRecord& record) = 0;
  virtual bool Mac(const AllocationRecord& record) = 0;
  virtual bool Upload(const UploadRecord& record) = 0;
};

// Every method is safe to call from many connection threads at once. A write is committed
// durably before the method returns, so an answer sent after it survives a crash.
class ResultStore {
 public:
  virtual ~ResultStore() = default;

  virtual StoreResult OpenConnection(const StationConnection& station, int64_t time_ms,
                                     int64_t* connection) = 0;
  // The next value of the configured ranges, in their order; kExhausted once every range is
  // used up (values are never reused and never wrap).
  virtual StoreResult AllocateSerial(int64_t connection, int64_t time_ms, uint64_t* serial) = 0;
  virtual StoreResult AllocateMac(int64_t connection, int64_t time_ms, uint64_t* mac) = 0;
  // Stores the upload with its rows; the connection's allocations without a device are
  // attributed to the upload's device.
  virtual StoreResult RecordUpload(int64_t connection, int64_t time_ms, const Upload& upload) = 0;

  virtual StoreResult History(uint64_t serial, DeviceHistory* history) = 0;
  // Walks everything stored, holding one upload at a time (kFailed also when the visitor
  // stopped the walk).
  virtual StoreResult Visit(StoreVisitor* visitor) = 0;

  // Everything in memory at once: for small stores and tests.
  StoreResult Contents(StoreContents* contents);
};

}  // namespace provar::testserver
