// A ResultStore over one back end's writer and reader. Writes from every connection thread queue
// up for one writer thread, which commits all that are waiting in one transaction and answers
// each only after that commit: as durable as one commit per write, at the cost of one.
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
  // `writer` null: a read-only store (every write answers kFailed).
  GroupCommitStore(std::unique_ptr<StoreWriter> writer, std::unique_ptr<StoreReader> reader,
                   std::vector<ValueRange> serial_ranges, std::vector<ValueRange> mac_ranges,
                   StoreNote note = nullptr);
  ~GroupCommitStore() override;
  GroupCommitStore(const GroupCommitStore&) = delete;
  // Starts the writer thread (when there is a writer); false with *error set when the system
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
    uint64_t value = 0;  // allocated value, or the new connection's id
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

  StoreResult Submit(Request* request);
  void WriterLoop();
  // Runs `batch` in one transaction; false when anything failed (then it was rolled back).
  bool RunTransaction(const std::vector<Request*>& batch);
  // The same, run again when the database broke it off to end a lock cycle.
  bool RunRetried(const std::vector<Request*>& batch);
  StoreResult Apply(Request* request, Cursor* serials, Cursor* macs);
  StoreResult Allocate(ValueKind kind, const std::vector<ValueRange>& ranges, Cursor* cursor,
                       int64_t connection, int64_t time_ms, uint64_t* value);

  std::unique_ptr<StoreWriter> writer_;
  std::unique_ptr<StoreReader> reader_;
  const std::vector<ValueRange> serial_ranges_;
  const std::vector<ValueRange> mac_ranges_;
  const StoreNote note_;

  std::mutex queue_mutex_;
  std::condition_variable queued_;
  std::deque<Request*> queue_;
  bool stopping_ = false;
  pthread_t writer_thread_{};
  bool started_ = false;

  std::mutex reader_mutex_;
};

}  // namespace provar::testserver
