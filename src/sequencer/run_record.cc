/*
 * Keeps a JSON record of one station run in a file under the records folder, rewriting the whole
 * file at each saved event so the file holds the state as of the last save. RunStarted must come
 * first: it fixes the path and lists the rows, and until then Save writes nothing. Then RowStarted
 * and RowFinished or RowSkipped follow per row, and RunFinished or RunAborted comes last with a
 * synced save. The serial number and MAC are taken from the context at the start, at each finished
 * row and at the end.
 */
#include "src/sequencer/run_record.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/os/clock.h"
#include "platform/os/operator_notes.h"
#include "platform/os/process.h"
#include "platform/os/replace_file.h"
#include "src/config/station_settings.h"
#include "src/sequencer/command_line.h"

namespace provar {
namespace {

enum class IsoForm { kExtended, kBasic };

// "2026-12-13T11:04:45.927Z" inside the record; "20261213T110445.927Z" in its file name, where
// Windows refuses a colon.
std::string IsoTime(int64_t epoch_ms, IsoForm form = IsoForm::kExtended) {
  std::tm utc{};
  // Only whole seconds go to the calendar conversion; the remainder, for example 927 for an
  // epoch_ms ending in 927, becomes the milliseconds field.
  clock::UtcTime(epoch_ms / 1000, &utc);
  char buf[40];
  std::snprintf(buf, sizeof buf,
                form == IsoForm::kExtended ? "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"
                                           : "%04d%02d%02dT%02d%02d%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(epoch_ms % 1000));
  return buf;
}

}  // namespace

RunRecordWriter::RunRecordWriter(uint32_t station_mode, std::string folder)
    : mode_(station_mode), folder_(std::move(folder)) {
  // An empty folder argument falls back to the PROVAR_RECORDS_DIR setting, then to "records" in
  // the working folder.
  if (folder_.empty()) {
    const char* chosen = StationSetting("PROVAR_RECORDS_DIR");
    folder_ = chosen != nullptr ? chosen : "records";
  }
}

RunRecordWriter::~RunRecordWriter() = default;

void RunRecordWriter::RunStarted(const TestContext& ctx, const TestRow* rows, int count) {
  start_ms_ = clock::NowMs();
  rows_.clear();
  for (int i = 0; i < count; ++i) {
    Row row;
    row.name = rows[i].name ? rows[i].name : "";
    rows_.push_back(row);
  }
  overall_ = "** In Progress **";
  char name[96];
  // The name joins the program name, the basic-form UTC start time and the process id, so runs of
  // two processes started in the same millisecond get different files; anything past 95 characters
  // is cut.
  std::snprintf(name, sizeof name, "%s-%s-%d.json", StationProgramName(mode_),
                IsoTime(start_ms_, IsoForm::kBasic).c_str(), os::ProcessId());
  path_ = folder_ + "/" + name;
  TakeIdentity(ctx);
  Save();
}

void RunRecordWriter::RowStarted(const TestContext&, int index) {
  // The row's clock starts here and RowFinished and RunAborted measure from it, so only the row
  // started last is timed.
  row_start_ms_ = clock::MonotonicMs();
  if (index >= 0 && index < static_cast<int>(rows_.size())) rows_[index].status = "Running";
  Save();
}

void RunRecordWriter::RowFinished(const TestContext& ctx, const TestRow& row, int index) {
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  Row& r = rows_[index];
  // Status codes 0 to 6 index kStatusNames; any other code is recorded as "?".
  r.status = (row.status >= 0 && row.status <= 6) ? kStatusNames[row.status] : "?";
  r.details = row.details;
  r.duration_ms = clock::MonotonicMs() - row_start_ms_;
  TakeIdentity(ctx);
  Save();
}

// Nothing is saved here: the skipped status reaches the file with the next save.
void RunRecordWriter::RowSkipped(const TestRow& row, int index) {
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  rows_[index].status = "Skipped";
  rows_[index].details = row.details;
}

void RunRecordWriter::RunFinished(const TestContext& ctx, const char* overall) {
  end_ms_ = clock::NowMs();
  overall_ = overall ? overall : "";
  TakeIdentity(ctx);
  // The last save asks for a synced write; the file layer is then told that replacements of this
  // path are done.
  Save(files::Durability::kSynced);
  if (!path_.empty()) files::ReplacementsDone(path_);
}

void RunRecordWriter::RunAborted(const TestContext& ctx, int running, const char* details,
                                 const char* overall) {
  end_ms_ = clock::NowMs();
  if (running >= 0 && running < static_cast<int>(rows_.size())) {
    Row& r = rows_[running];
    r.status = "Aborted";
    r.details = details ? details : "";
    r.duration_ms = clock::MonotonicMs() - row_start_ms_;
  }
  overall_ = overall ? overall : "";
  TakeIdentity(ctx);
  Save(files::Durability::kSynced);
  if (!path_.empty()) files::ReplacementsDone(path_);
}

void RunRecordWriter::TakeIdentity(const TestContext& ctx) {
  if (ctx.serial_number) serial_ = ctx.serial_number;
  if (ctx.mac_address) mac_ = ctx.mac_address;
}

std::string RunRecordWriter::ToJson() const {
  char buf[64];
  std::string j = "{\n";
  j += "  \"station\": \"" + std::string(StationProgramName(mode_)) + "\",\n";
  std::snprintf(buf, sizeof buf, "0x%X", mode_);
  j += "  \"mode\": \"" + std::string(buf) + "\",\n";
  j += "  \"serial\": " + std::to_string(serial_) + ",\n";
  std::snprintf(buf, sizeof buf, "%012llX", static_cast<unsigned long long>(mac_));
  // A MAC of 0 is written as an empty string; any other MAC as twelve upper-case hex digits,
  // zero-padded.
  j += "  \"mac\": \"" + std::string(mac_ ? buf : "") + "\",\n";
  j += "  \"start\": \"" + IsoTime(start_ms_) + "\",\n";
  // end stays null until RunFinished or RunAborted sets end_ms_.
  j += "  \"end\": " + (end_ms_ ? "\"" + IsoTime(end_ms_) + "\"" : std::string("null")) + ",\n";
  j += "  \"overall\": \"" + JsonEscape(overall_) + "\",\n";
  // What the station tried when a step failed or chose between candidates, oldest first.
  const std::vector<std::string> notes = notes::All();
  j += "  \"notes\": [";
  for (size_t i = 0; i < notes.size(); ++i) {
    j += (i ? ",\n    \"" : "\n    \"") + JsonEscape(notes[i]) + "\"";
  }
  j += notes.empty() ? "],\n" : "\n  ],\n";
  j += "  \"rows\": [";
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    j += i ? ",\n    " : "\n    ";
    j += "{\"name\": \"" + JsonEscape(r.name) + "\", \"status\": \"" + JsonEscape(r.status) +
         "\", \"details\": \"" + JsonEscape(r.details) + "\", \"duration_ms\": " +
         (r.duration_ms >= 0 ? std::to_string(r.duration_ms) : std::string("null")) + "}";
  }
  j += rows_.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return j;
}

void RunRecordWriter::Save(files::Durability durability) {
  if (path_.empty()) return;
  bool synced = false;
  // durable_saves_ counts only the saves that the file layer reports as synced.
  if (files::ReplaceContents(folder_, path_, ToJson(), durability, &synced) && synced) {
    ++durable_saves_;
  }
}

}  // namespace provar
