// A machine-readable record of one station run (JSON), rewritten after every row so that even an
// aborted or crashed run leaves what it did. Each rewrite is atomic (a new file moved over the
// old); only the final record (run finished or aborted) is forced to disk, so that a run does
// not pay a disk flush per row. Everything happens on the station's one thread. One file per run
// in the records folder (PROVAR_RECORDS_DIR, default "records" below the working directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/json_text.h"
#include "platform/os/replace_file.h"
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
  void Save(files::Durability durability = files::Durability::kRenameOnly);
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
};

using text::JsonEscape;

}  // namespace provar
