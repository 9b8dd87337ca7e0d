// A machine-readable record of one station run (JSON), rewritten after every row so that even an
// aborted or crashed run leaves what it did. Each rewrite is atomic (a new file renamed over the
// old); only the final record (run finished or aborted) is forced to disk, so that a run does
// not pay a disk flush per row. The version a rename replaces is held open and closed on a
// helper thread: freeing its blocks can wait for the disk (deferred_close.h). One file per run in
// the records folder (PROVAR_RECORDS_DIR, default "records" below the working directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/deferred_close.h"
#include "platform/os/json_text.h"
#include "src/sequencer/test_runner.h"

namespace provar {

class RunRecordWriter : public RunObserver {
 public:
  explicit RunRecordWriter(uint32_t station_mode, std::string folder = "");
  ~RunRecordWriter() override;

  void RunStarted(const TestContext& ctx, const TestRow* rows, int count) override;
  void RowStarted(const TestContext& ctx, int index) override;
  void RowFinished(const TestContext& ctx, const TestRow& row, int index) override;
  void RowSkipped(const TestRow& row, int index) override;
  void RunFinished(const TestContext& ctx, const char* overall) override;
  void RunAborted(const TestContext& ctx, int running, const char* details,
                  const char* overall) override;

  const std::string& path() const { return path_; }
  // How many saves were forced to disk (fsync) so far.
  int durable_saves() const { return durable_saves_; }

  // The record as JSON text (exposed for tests).
  std::string ToJson() const;

 private:
  struct Row {
    std::string name;
    std::string status = "-";
    std::string details;
    int64_t duration_ms = -1;
  };
  enum class Durability { kRenameOnly, kSynced };
  void Save(Durability durability = Durability::kRenameOnly);
  void TakeIdentity(const TestContext& ctx);

  uint32_t mode_;
  std::string folder_;
  std::string path_;
  int64_t start_ms_ = 0;
  int64_t end_ms_ = 0;
  int64_t row_start_ms_ = 0;
  uint64_t serial_ = 0;
  uint64_t mac_ = 0;
  std::string overall_ = "Not yet run";
  std::vector<Row> rows_;
  int durable_saves_ = 0;
  int held_fd_ = -1;  // the record as last renamed into place
  files::DeferredCloser closer_;
};

using text::JsonEscape;

}  // namespace provar
