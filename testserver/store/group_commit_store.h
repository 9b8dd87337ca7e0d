// A ResultStore over one back end's writers and reader. Writes from every connection thread queue
// up for a writer thread, which commits all that are waiting in one transaction and answers
// each only after that commit: as durable as one commit per write, at the cost of one.
//
// With two writers (two database connections, where the database lets two write at once), logins
// and allocations have one lane and uploads the other: a lane's batch is committed while the
// other's is being written, and a short allocation never waits behind a batch of uploads. The two
// take no lock in common (the allocation lock, the stations' aggregate rows), and a station asks
// one thing at a time, so nothing of one station is ever in both lanes at once.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testserver/store/store_backend.h"

namespace provar::testserver {

class GroupCommitStore : public ResultStore {
 public:
  // `writers` empty: a read-only store (every write answers kFailed). One writer: one lane for
  // everything; two: logins and allocations on the first, uploads on the second.
  GroupCommitStore(std::vector<std::unique_ptr<StoreWriter>> writers,
                   std::unique_ptr<StoreReader> reader, std::vector<ValueRange> serial_ranges,
                   std::vector<ValueRange> mac_ranges, StoreNote note = nullptr);
  ~GroupCommitStore() override;
  GroupCommitStore(const GroupCommitStore&) = delete;
  // Starts the writer threads (when there are writers); false with *error set when the system
  // refuses one (thread or process limit).
  bool Start(std::string* error);
  GroupCommitStore& operator=(const GroupCommitStore&) = delete;

  StoreResult OpenConnection(const StationConnection& station, int64_t time_ms,
                             int64_t* connection) override;
  StoreResult AllocateSerial(int64_t connection, int64_t time_ms, uint64_t* serial) override;
  StoreResult AllocateMac(int64_t connection, int64_t time_ms, uint64_t* mac) override;
  StoreResult RecordUpload(int64_t connection, int64_t time_ms, const Upload& upload) override;
  StoreResult History(uint64_t serial, DeviceHistory* history) override;
  StoreResult Visit(StoreVisitor* visitor) override;

 private:
  enum class Op { kConnection, kSerial, kMac, kUpload };
  struct Request {
    explicit Request(Op kind, int64_t on = 0, int64_t at = 0)
        : op(kind), connection(on), time_ms(at) {}
    Op op;
    int64_t connection = 0;
    int64_t time_ms = 0;
    const StationConnection* station = nullptr;
    const Upload* upload = nullptr;
    uint64_t value = 0;  // allocated value
    int64_t new_id = 0;  // the new connection's id (set by the commit)
    StoreResult result = StoreResult::kFailed;
    bool done = false;
    // Its own: an answer wakes only the thread waiting for it, not every waiting one.
    std::condition_variable answered;
  };
  // Where the transaction's next allocation of one kind comes from.
  struct Cursor {
    bool locked = false;
    bool known = false;
    size_t range = 0;
    uint64_t next = 0;
  };

  // A writer with its own queue and thread.
  struct Lane {
    std::unique_ptr<StoreWriter> writer;
    std::condition_variable queued;
    std::deque<Request*> queue;
    pthread_t thread{};
    bool started = false;
  };

  Lane* LaneOf(Op op);
  StoreResult Submit(Request* request);
  void WriterLoop(Lane* lane);
  // Runs `batch` in one transaction; false when anything failed (then it was rolled back).
  bool RunTransaction(StoreWriter* writer, const std::vector<Request*>& batch);
  // The same, run again when the database broke it off to end a lock cycle.
  bool RunRetried(StoreWriter* writer, const std::vector<Request*>& batch);
  StoreResult Apply(StoreWriter* writer, Request* request, Cursor* serials, Cursor* macs);
  StoreResult Allocate(StoreWriter* writer, ValueKind kind, const std::vector<ValueRange>& ranges,
                       Cursor* cursor, int64_t connection, int64_t time_ms, uint64_t* value);

  std::vector<std::unique_ptr<Lane>> lanes_;
  // Per kind (serial, MAC), the first range not known to be used up, every one before it being
  // so: values are never given back, so a range once seen used up stays so. Only the lane that
  // allocates touches it.
  size_t first_open_range_[2] = {0, 0};
  std::unique_ptr<StoreReader> reader_;
  const std::vector<ValueRange> serial_ranges_;
  const std::vector<ValueRange> mac_ranges_;
  const StoreNote note_;

  std::mutex queue_mutex_;  // the lanes' queues and every request's `done`
  bool stopping_ = false;
  bool started_ = false;

  std::mutex reader_mutex_;
};

}  // namespace provar::testserver
