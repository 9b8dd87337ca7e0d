// The TestRunner: runs every row of the run table with the one TestContext, applies the
// fatal-result rule, keeps the row results and prints the result table.
#pragma once

#include "common/status_names.h"
#include "src/sequencer/test_context.h"
#include "src/sequencer/test_row.h"

namespace provar {

inline constexpr size_t kSummarySize = 200;

// Status names printed in the table, indexed by status code.

// Observes the run without touching the console (run records).
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void RunStarted(const TestContext&, const TestRow*, int) {}
  virtual void RowStarted(const TestContext&, int) {}
  virtual void RowFinished(const TestContext&, const TestRow&, int) {}
  virtual void RowSkipped(const TestRow&, int) {}
  virtual void RunFinished(const TestContext&, const char* /*overall*/) {}
  // The run was interrupted while row `running` ran (-1: between rows); `details` is what that
  // row now says.
  virtual void RunAborted(const TestContext&, int /*running*/, const char* /*details*/,
                          const char* /*overall*/) {}
};

class TestRunner {
 public:
  // Selects the run table for the mode word and prints the first table.
  explicit TestRunner(uint32_t station_mode, RunObserver* observer = nullptr);
  TestRunner(const TestRunner&) = delete;
  TestRunner& operator=(const TestRunner&) = delete;

  int32_t Run();

  // Ends an interrupted run (a stop request, see platform/os/stop_request.h): the running row
  // says "Aborted (<signal>)", the overall result becomes "** Aborted **", the observer finishes
  // the record and the table is printed. Whether or not a run was under way, the meter is
  // released if held and the device handles are closed. Runs once; the caller then ends the
  // program.
  void Abort(int signal_number);
  int32_t PrintReport();
  int32_t RowSummary(int index);

  TestContext& context() { return context_; }
  const TestContext& context() const { return context_; }
  const TestRow* rows() const { return rows_; }
  TestRow* mutable_rows() { return rows_; }
  const char* overall_result() const { return overall_result_; }
  const char* module_name() const { return module_name_; }

 private:
  TestContext context_;
  TestRow rows_[kMaxRows];
  char summaries_[kMaxRows][kSummarySize] = {};
  char overall_result_[200] = {};
  const char* module_name_ = nullptr;
  RunObserver* observer_ = nullptr;
  bool in_progress_ = false;
  bool aborted_ = false;
  int running_ = -1;  // the row under way, -1 between rows
};

}  // namespace provar
