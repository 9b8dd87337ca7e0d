#include "testserver/store/group_commit_store.h"

#include <cstring>

#include "platform/os/clock.h"

namespace provar::testserver {
namespace {

// Bounds one transaction, so a flood of requests still commits in pieces.
constexpr size_t kMaxBatch = 512;
// A transaction the database broke off (deadlock, serialization failure) is run again this
// many times, after a pause of this many milliseconds times the attempt.
constexpr int kRetries = 4;
constexpr int kRetryPauseMs = 5;

class CollectingVisitor : public StoreVisitor {
 public:
  explicit CollectingVisitor(StoreContents* contents) : contents_(contents) {}
  bool Serial(const AllocationRecord& record) override {
    contents_->serials.push_back(record);
    return true;
  }
  bool Mac(const AllocationRecord& record) override {
    contents_->macs.push_back(record);
    return true;
  }
  bool Upload(const UploadRecord& record) override {
    contents_->uploads.push_back(record);
    return true;
  }

 private:
  StoreContents* contents_;
};

}  // namespace

StoreResult ResultStore::Contents(StoreContents* contents) {
  *contents = StoreContents{};
  CollectingVisitor visitor(contents);
  return Visit(&visitor);
}

GroupCommitStore::GroupCommitStore(std::vector<std::unique_ptr<StoreWriter>> writers,
                                   std::unique_ptr<StoreReader> reader,
                                   std::vector<ValueRange> serial_ranges,
                                   std::vector<ValueRange> mac_ranges, StoreNote note)
    : reader_(std::move(reader)),
      serial_ranges_(std::move(serial_ranges)),
      mac_ranges_(std::move(mac_ranges)),
      note_(std::move(note)) {
  for (auto& writer : writers) {
    if (!writer) continue;
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->writer = std::move(writer);
  }
}

bool GroupCommitStore::Start(std::string* error) {
  if (lanes_.empty() || started_) return true;
  struct Start {
    GroupCommitStore* store;
    Lane* lane;
  };
  for (auto& lane : lanes_) {
    // pthread directly: a refused thread is a code to report, not an exception.
    auto* start = new Start{this, lane.get()};
    int rc = ::pthread_create(
        &lane->thread, nullptr,
        [](void* arg) -> void* {
          std::unique_ptr<Start> s(static_cast<Start*>(arg));
          s->store->WriterLoop(s->lane);
          return nullptr;
        },
        start);
    if (rc != 0) {
      delete start;
      *error = std::string("cannot start the store's writer thread: ") + std::strerror(rc);
      return false;  // the destructor stops the lanes already started
    }
    lane->started = true;
  }
  started_ = true;
  return true;
}

GroupCommitStore::~GroupCommitStore() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  for (auto& lane : lanes_) {
    lane->queued.notify_all();
    if (lane->started) ::pthread_join(lane->thread, nullptr);
  }
}

StoreResult GroupCommitStore::OpenConnection(const StationConnection& station, int64_t time_ms,
                                             int64_t* connection) {
  Request request(Op::kConnection);
  request.time_ms = time_ms;
  request.station = &station;
  StoreResult result = Submit(&request);
  // Ids count from 1: none means the commit did not bring one, whatever it said.
  if (result == StoreResult::kOk && request.new_id <= 0) result = StoreResult::kFailed;
  if (result == StoreResult::kOk) *connection = request.new_id;
  return result;
}

StoreResult GroupCommitStore::AllocateSerial(int64_t connection, int64_t time_ms,
                                             uint64_t* serial) {
  Request request(Op::kSerial, connection, time_ms);
  StoreResult result = Submit(&request);
  if (result == StoreResult::kOk) *serial = request.value;
  return result;
}

StoreResult GroupCommitStore::AllocateMac(int64_t connection, int64_t time_ms, uint64_t* mac) {
  Request request(Op::kMac, connection, time_ms);
  StoreResult result = Submit(&request);
  if (result == StoreResult::kOk) *mac = request.value;
  return result;
}

StoreResult GroupCommitStore::RecordUpload(int64_t connection, int64_t time_ms,
                                           const Upload& upload) {
  Request request(Op::kUpload, connection, time_ms);
  request.upload = &upload;
  return Submit(&request);
}

StoreResult GroupCommitStore::History(uint64_t serial, DeviceHistory* history) {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  *history = DeviceHistory{};
  history->serial = serial;
  bool ok = reader_->Serials(&serial, [history](const AllocationRecord& record) {
    history->serial_allocated = true;
    history->serial_record = record;
    return true;
  }) && reader_->Macs(&serial, [history](const AllocationRecord& record) {
    history->macs.push_back(record);
    return true;
  }) && reader_->Uploads(&serial, [history](const UploadRecord& record) {
    history->uploads.push_back(record);
    return true;
  });
  if (!ok) return StoreResult::kFailed;
  if (!history->serial_allocated && history->macs.empty() && history->uploads.empty()) {
    return StoreResult::kNotFound;
  }
  return StoreResult::kOk;
}

StoreResult GroupCommitStore::Visit(StoreVisitor* visitor) {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  bool ok = reader_->Serials(nullptr, [visitor](const AllocationRecord& record) {
    return visitor->Serial(record);
  }) && reader_->Macs(nullptr, [visitor](const AllocationRecord& record) {
    return visitor->Mac(record);
  }) && reader_->Uploads(nullptr, [visitor](const UploadRecord& record) {
    return visitor->Upload(record);
  });
  return ok ? StoreResult::kOk : StoreResult::kFailed;
}

GroupCommitStore::Lane* GroupCommitStore::LaneOf(Op op) {
  return op == Op::kUpload ? lanes_.back().get() : lanes_.front().get();
}

StoreResult GroupCommitStore::Submit(Request* request) {
  if (!started_) return StoreResult::kFailed;
  Lane* lane = LaneOf(request->op);
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (stopping_) return StoreResult::kFailed;
  lane->queue.push_back(request);
  lane->queued.notify_one();
  request->answered.wait(lock, [request] { return request->done; });
  return request->result;
}

void GroupCommitStore::WriterLoop(Lane* lane) {
  StoreWriter* writer = lane->writer.get();
  std::vector<Request*> batch;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    lane->queued.wait(lock, [&] { return stopping_ || !lane->queue.empty(); });
    if (lane->queue.empty()) return;  // stopping, and every request answered
    while (!lane->queue.empty() && batch.size() < kMaxBatch) {
      batch.push_back(lane->queue.front());
      lane->queue.pop_front();
    }
    lock.unlock();
    if (!RunRetried(writer, batch)) {
      // One bad request must not fail the others: each again, alone.
      for (Request* request : batch) {
        if (!RunRetried(writer, {request})) request->result = StoreResult::kFailed;
      }
    }
    lock.lock();
    // Notified under the lock: once done is seen, the request (on its caller's stack) is gone.
    // The lock is kept on to take the next batch.
    for (Request* request : batch) {
      request->done = true;
      request->answered.notify_one();
    }
    batch.clear();
  }
}

bool GroupCommitStore::RunRetried(StoreWriter* writer, const std::vector<Request*>& batch) {
  for (int attempt = 1;; ++attempt) {
    if (RunTransaction(writer, batch)) return true;
    if (attempt > kRetries || !writer->Retryable()) return false;
    if (note_) {
      note_("transaction of " + std::to_string(batch.size()) +
            " request(s) broken off by the database (deadlock or serialization failure), run "
            "again (" +
            std::to_string(attempt) + " of " + std::to_string(kRetries) + ")");
    }
    // A short pause, longer each time, so that the other side's transaction can end first.
    clock::SleepMs(static_cast<uint32_t>(attempt * kRetryPauseMs));
  }
}

bool GroupCommitStore::RunTransaction(StoreWriter* writer, const std::vector<Request*>& batch) {
  if (!writer->Begin()) return false;
  // Locks in one order for every server on the database: the allocation lock first, then the
  // aggregate rows the uploads change in the writer's fixed order, all before any row is
  // written. A transaction waiting for a lock then holds none that comes after it, so two
  // servers do not wait for each other in a circle. (Should a unit appear between the locks and
  // its retest, the database may still find a circle; the transaction then runs again.)
  bool allocates = false;
  std::vector<int64_t> uploading;
  std::vector<const Upload*> uploads;
  for (const Request* request : batch) {
    allocates = allocates || request->op == Op::kSerial || request->op == Op::kMac;
    if (request->op == Op::kUpload) {
      uploading.push_back(request->connection);
      uploads.push_back(request->upload);
    }
  }
  if ((allocates && !writer->LockValues(ValueKind::kSerial)) ||
      (!uploading.empty() && (!writer->LockAggregates(uploading, uploads) ||
                              !writer->ReserveUploads(uploading.size())))) {
    writer->Rollback();
    return false;
  }
  Cursor serials, macs;
  for (Request* request : batch) {
    request->result = Apply(writer, request, &serials, &macs);
    if (request->result == StoreResult::kFailed) {
      writer->Rollback();
      return false;
    }
  }
  if (writer->Commit()) return true;
  writer->Rollback();
  return false;
}

StoreResult GroupCommitStore::Apply(StoreWriter* writer, Request* request, Cursor* serials,
                                    Cursor* macs) {
  switch (request->op) {
    case Op::kConnection:
      if (!writer->InsertConnection(*request->station, request->time_ms, &request->new_id)) break;
      return StoreResult::kOk;
    case Op::kSerial:
      return Allocate(writer, ValueKind::kSerial, serial_ranges_, serials, request->connection,
                      request->time_ms, &request->value);
    case Op::kMac:
      return Allocate(writer, ValueKind::kMac, mac_ranges_, macs, request->connection,
                      request->time_ms, &request->value);
    case Op::kUpload:
      if (!writer->InsertUpload(request->connection, request->time_ms, *request->upload)) break;
      return StoreResult::kOk;
  }
  return StoreResult::kFailed;
}

StoreResult GroupCommitStore::Allocate(StoreWriter* writer, ValueKind kind,
                                       const std::vector<ValueRange>& ranges, Cursor* cursor,
                                       int64_t connection, int64_t time_ms, uint64_t* value) {
  // The first allocation of a transaction locks out other servers on the same database, then
  // reads where the ranges stand; later ones in the same transaction count on from there.
  size_t& first_open = first_open_range_[kind == ValueKind::kSerial ? 0 : 1];
  if (!cursor->locked) {
    if (!writer->LockValues(kind)) return StoreResult::kFailed;
    cursor->locked = true;
    cursor->range = first_open;
  }
  while (!cursor->known) {
    if (cursor->range >= ranges.size()) return StoreResult::kExhausted;
    const ValueRange& range = ranges[cursor->range];
    bool found = false;
    uint64_t highest = 0;
    if (!writer->Highest(kind, range, &found, &highest)) return StoreResult::kFailed;
    if (!found) {
      cursor->next = range.first;
      cursor->known = true;
    } else if (highest < range.last) {
      cursor->next = highest + 1;
      cursor->known = true;
    } else {
      // Used up (by what is committed): the next range, never back to the start. Only a run of
      // used-up ranges from the first is remembered: one this transaction filled itself may
      // still be rolled back.
      if (cursor->range == first_open) first_open = cursor->range + 1;
      ++cursor->range;
    }
  }
  uint64_t next = cursor->next;
  bool stored = kind == ValueKind::kSerial ? writer->InsertSerial(next, connection, time_ms)
                                           : writer->InsertMac(next, connection, time_ms);
  if (!stored) return StoreResult::kFailed;
  *value = next;
  if (next == ranges[cursor->range].last) {
    cursor->known = false;
    ++cursor->range;
  } else {
    cursor->next = next + 1;
  }
  return StoreResult::kOk;
}

}  // namespace provar::testserver
