/*
 * Drives one run: the constructor fills the run table through the module's GetTestList and prints
 * it, and Run calls each row's function with the shared context, copies EL and Msg into the row
 * and tells the observer at each step. Abort can end a run midway, using running_ and in_progress_
 * to mark the row and the record, then closes the device handles. PrintReport redraws the whole
 * table after each change of state.
 */
#include "src/sequencer/test_runner.h"

#include <cstring>

#include "platform/morvanem/brx.h"
#include "platform/os/console.h"
#include "platform/os/operator_notes.h"
#include "platform/os/sockets.h"
#include "platform/os/stop_request.h"
#include "platform/os/text.h"
#include "src/instruments/meter.h"
#include "src/sequencer/test_plan.h"

namespace provar {

namespace {

// Codes outside 0 to 6 print as "?" rather than indexing kStatusNames.
const char* StatusName(int32_t status) {
  return (status >= 0 && status <= 6) ? kStatusNames[status] : "?";
}

}  // namespace

TestRunner::TestRunner(uint32_t station_mode, RunObserver* observer) : observer_(observer) {
  context_.station_mode = station_mode;
  // Only the first entry of kind 2 is called; its GetTestList sets row_count and resume_index in
  // the context.
  for (const ModuleEntry* entry = kModuleEntries; entry->function != nullptr; ++entry) {
    if (entry->kind == 2) {
      entry->function(&context_, rows_, &module_name_);
      break;
    }
  }
  text::Copy(overall_result_, sizeof overall_result_, "Not yet run");
  PrintReport();
  context_.main_handle = 0;
  context_.handle_copy = 0;
  context_.ethernet_handle = 0;
  context_.wifi_handle = 0;
  for (auto& summary : context_.row_summaries) summary = nullptr;
}

int32_t TestRunner::Run() {
  bool passing = true;
  text::Copy(overall_result_, sizeof overall_result_, "** In Progress **");
  in_progress_ = true;
  if (observer_) observer_->RunStarted(context_, rows_, context_.row_count);
  int i = 0;
  while (i < context_.row_count) {
    // Between rows is a safe point for an interrupted run to end.
    stop::Honour();
    TestRow& row = rows_[i];
    row.status = kStatusRunning;
    PrintReport();
    if (observer_) observer_->RowStarted(context_, i);
    // A test that leaves Msg untouched shows this text as its details.
    text::Copy(context_.Msg, sizeof context_.Msg, "All functions must fill Msg and EL");
    ConsolePrintf("Running Test\r\n");
    running_ = i;
    row.function(&context_);
    running_ = -1;
    ConsolePrintf("Test Complete\r\n");
    text::Copy(row.details, sizeof row.details, context_.Msg);
    row.status = context_.EL;
    RowSummary(i);
    if (observer_) observer_->RowFinished(context_, row, i);
    // Any result other than Passed, a warning included, makes the overall result Failed.
    if (context_.EL != kStatusPassed) passing = false;
    if (context_.EL == kStatusFatal) {
      // A fatal result in one of the first three rows ends the run; the rows after it stay Not
      // run.
      if (i <= 2) break;
      // Example: a fatal result at row 5 with resume_index 20 marks rows 6 to 19 Skipped and
      // continues at row 20; with kNoResumeRow every later row is skipped and i passes row_count.
      for (int j = i + 1; j < context_.resume_index && j < context_.row_count; ++j) {
        text::Copy(rows_[j].details, sizeof rows_[j].details, "Skipped");
        rows_[j].status = kStatusSkipped;
        if (observer_) observer_->RowSkipped(rows_[j], j);
      }
      i = (context_.resume_index > i + 1) ? context_.resume_index : i + 1;
      continue;
    }
    ++i;
  }
  stop::Honour();
  text::Copy(overall_result_, sizeof overall_result_, passing ? "** Passed **" : "** Failed **");
  in_progress_ = false;
  PrintReport();
  if (observer_) observer_->RunFinished(context_, overall_result_);
  sockets::Cleanup();
  return 0;
}

void TestRunner::Abort(int signal_number) {
  // Runs once even if several stop requests arrive.
  if (aborted_) return;
  aborted_ = true;
  const char* name = stop::RequestName(signal_number);
  notes::Note("run interrupted by %s", name);
  const bool was_running = in_progress_;
  if (was_running) {
    char details[64];
    text::Format(details, sizeof details, "Aborted (%s)", name);
    if (running_ >= 0) text::Copy(rows_[running_].details, sizeof rows_[running_].details, details);
    text::Copy(overall_result_, sizeof overall_result_, "** Aborted **");
    in_progress_ = false;
    // The record first: it is what a later look at the station relies on.
    if (observer_) observer_->RunAborted(context_, running_, details, overall_result_);
  }
  ReleaseHeldMeter();
  int32_t* handles[] = {&context_.main_handle, &context_.handle_copy, &context_.ethernet_handle,
                        &context_.wifi_handle};
  // Fields may hold the same handle value, so each value is closed once and every field holding it
  // is zeroed.
  for (int32_t* handle : handles) {
    if (*handle == 0) continue;
    const int32_t closing = *handle;
    BRX_Close(closing);
    for (int32_t* same : handles) {
      if (*same == closing) *same = 0;
    }
  }
  if (was_running) PrintReport();
  sockets::Cleanup();
}

int32_t TestRunner::PrintReport() {
  const console::Batch screen;
  for (int i = 0; i < 20; ++i) ConsolePrintf("\r\n");
  ConsolePrintf("Provar %0.02f, ", kFrameworkVersion);
  ConsolePrintf("%s", module_name_ ? module_name_ : "");
  ConsolePrintf("\r\nOverall Result:           ");
  ConsolePrintf("%s", overall_result_);
  ConsolePrintf("\r\n\r\n");
  ConsolePrintf("-TEST-                      -RESULT-    -DETAILS-\r\n");
  for (int i = 0; i < context_.row_count; ++i) {
    const TestRow& row = rows_[i];
    const char* status = StatusName(row.status);
    // Pads names to 28 columns and statuses to 12; longer ones get no padding rather than a
    // negative width.
    int name_pad = 28 - static_cast<int>(strlen(row.name));
    int status_pad = 12 - static_cast<int>(strlen(status));
    ConsolePrintf(" %s%*s%s%*s%s\r\n", row.name, name_pad > 0 ? name_pad : 0, "", status,
                  status_pad > 0 ? status_pad : 0, "", row.details);
  }
  return 0;
}

int32_t TestRunner::RowSummary(int index) {
  const TestRow& row = rows_[index];
  text::Format(summaries_[index], kSummarySize, "%s : %s : %s", row.name, StatusName(row.status),
               row.details);
  // Points the context at the stored summary so that tests run later can read earlier rows'
  // results.
  context_.row_summaries[index] = summaries_[index];
  return 0;
}

}  // namespace provar
