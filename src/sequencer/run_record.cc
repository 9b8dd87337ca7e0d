#include "src/sequencer/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/os/clock.h"
#include "platform/os/operator_notes.h"
#include "src/sequencer/command_line.h"

namespace provar {
namespace {

std::string IsoTime(int64_t epoch_ms) {
  time_t seconds = static_cast<time_t>(epoch_ms / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(epoch_ms % 1000));
  return buf;
}

bool MakeFolders(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

}  // namespace

RunRecordWriter::RunRecordWriter(uint32_t station_mode, std::string folder)
    : mode_(station_mode), folder_(std::move(folder)) {
  if (folder_.empty()) {
    const char* env = std::getenv("PROVAR_RECORDS_DIR");
    folder_ = (env && *env) ? env : "records";
  }
}

RunRecordWriter::~RunRecordWriter() {
  if (held_fd_ >= 0) close(held_fd_);
}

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
  std::snprintf(name, sizeof name, "%s-%s-%d.json", StationProgramName(mode_),
                IsoTime(start_ms_).c_str(), static_cast<int>(getpid()));
  path_ = folder_ + "/" + name;
  TakeIdentity(ctx);
  Save();
}

void RunRecordWriter::RowStarted(const TestContext&, int index) {
  row_start_ms_ = clock::MonotonicMs();
  if (index >= 0 && index < static_cast<int>(rows_.size())) rows_[index].status = "Running";
  Save();
}

void RunRecordWriter::RowFinished(const TestContext& ctx, const TestRow& row, int index) {
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  Row& r = rows_[index];
  r.status = (row.status >= 0 && row.status <= 6) ? kStatusNames[row.status] : "?";
  r.details = row.details;
  r.duration_ms = clock::MonotonicMs() - row_start_ms_;
  TakeIdentity(ctx);
  Save();
}

void RunRecordWriter::RowSkipped(const TestRow& row, int index) {
  if (index < 0 || index >= static_cast<int>(rows_.size())) return;
  rows_[index].status = "Skipped";
  rows_[index].details = row.details;
}

void RunRecordWriter::RunFinished(const TestContext& ctx, const char* overall) {
  end_ms_ = clock::NowMs();
  overall_ = overall ? overall : "";
  TakeIdentity(ctx);
  Save(Durability::kSynced);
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
  Save(Durability::kSynced);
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
  j += "  \"mac\": \"" + std::string(mac_ ? buf : "") + "\",\n";
  j += "  \"start\": \"" + IsoTime(start_ms_) + "\",\n";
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

void RunRecordWriter::Save(Durability durability) {
  if (path_.empty()) return;
  // Write a temporary file and rename it, so a reader never sees half a record.
  std::string temp = path_ + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = open(temp.c_str(), flags, 0644);
  // The folders are made when missing, not tried before every row.
  if (fd < 0 && errno == ENOENT && MakeFolders(folder_)) fd = open(temp.c_str(), flags, 0644);
  if (fd < 0) return;
  std::string json = ToJson();
  size_t done = 0;
  while (done < json.size()) {
    ssize_t n = write(fd, json.data() + done, json.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = durability == Durability::kSynced && fsync(fd) == 0;
  if (done != json.size() || rename(temp.c_str(), path_.c_str()) != 0) {
    close(fd);
    unlink(temp.c_str());
    return;
  }
  // The version just replaced is still open here, so the rename freed nothing; the helper's
  // close does.
  closer_.Close(held_fd_);
  held_fd_ = fd;
  if (durability != Durability::kSynced) return;
  // The rename itself is durable only once the folder is.
  int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  if (synced) ++durable_saves_;
}

}  // namespace provar
