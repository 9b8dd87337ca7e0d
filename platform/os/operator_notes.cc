#include "platform/os/operator_notes.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace provar::notes {
namespace {

constexpr size_t kNoteCapacity = 512;
// A run that loops on a failing peer must not grow its record without bound.
constexpr size_t kMaxNotes = 200;

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& Kept() {
  static std::vector<std::string> kept;
  return kept;
}

}  // namespace

void Note(const char* format, ...) {
  char text[kNoteCapacity];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "provar: %s\n", text);
  std::lock_guard<std::mutex> lock(Mutex());
  if (Kept().size() < kMaxNotes) Kept().emplace_back(text);
}

std::vector<std::string> All() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Kept();
}

void Clear() {
  std::lock_guard<std::mutex> lock(Mutex());
  Kept().clear();
}

}  // namespace provar::notes
