// Where the test server keeps what it hands out and what it receives. SQLite by default; the
// interface is small so another database (PostgreSQL) can stand behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testserver/upload.h"

namespace provar::testserver {

// Serial numbers and MAC addresses the server hands out, first and last.
inline constexpr uint64_t kFirstSerial = 520010002;
inline constexpr uint64_t kLastSerial = 530010000;
inline constexpr uint64_t kFirstMac = 0x0A5DC3002001;  // above the devices' default MAC
inline constexpr uint64_t kLastMac = 0x0A5DC3FFFFFF;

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

// Every method is safe to call from many connection threads at once. An allocation is
// committed durably before the method returns, so an answer sent after it survives a crash.
class ResultStore {
 public:
  virtual ~ResultStore() = default;

  virtual StoreResult OpenConnection(const StationConnection& station, int64_t time_ms,
                                     int64_t* connection) = 0;
  virtual StoreResult AllocateSerial(int64_t connection, int64_t time_ms, uint64_t* serial) = 0;
  virtual StoreResult AllocateMac(int64_t connection, int64_t time_ms, uint64_t* mac) = 0;
  // Stores the upload with its rows; the connection's allocations without a device are
  // attributed to the upload's device.
  virtual StoreResult RecordUpload(int64_t connection, int64_t time_ms, const Upload& upload) = 0;

  virtual StoreResult History(uint64_t serial, DeviceHistory* history) = 0;
  virtual StoreResult Contents(StoreContents* contents) = 0;
};

}  // namespace provar::testserver
