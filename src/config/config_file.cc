#include "src/config/config_file.h"

#include <cstring>

#include "platform/os/regular_file.h"

namespace provar {
namespace {

ConfigEntry g_table[kConfigSlots];

// Next character as a text-mode read delivers it: a carriage return right before a line feed
// is dropped, so files written on either system read alike.
int ReadTextChar(std::FILE* file) {
  int c = std::getc(file);
  if (c != '\r') return c;
  int next = std::getc(file);
  if (next == '\n') return '\n';
  if (next != EOF) std::ungetc(next, file);
  return c;
}

// Reads at most kConfigTextSize - 1 characters up to and including a line feed. Returns false
// when the piece ran into the end of the file: text after the last line feed is not an entry.
bool ReadLinePiece(std::FILE* file, char* line) {
  size_t length = 0;
  bool ended_by_line_feed = false;
  while (length < kConfigTextSize - 1) {
    int c = ReadTextChar(file);
    if (c == EOF) return false;
    line[length++] = static_cast<char>(c);
    if (c == '\n') {
      ended_by_line_feed = true;
      break;
    }
  }
  line[length] = 0;
  if (!ended_by_line_feed) {
    // A full piece with nothing after it is the unterminated end of the file.
    int c = std::getc(file);
    if (c == EOF) return false;
    std::ungetc(c, file);
  }
  return true;
}

const ConfigEntry* FindEntry(const char* name) {
  for (const ConfigEntry& entry : g_table) {
    if (std::strncmp(entry.name, name, kConfigTextSize) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

int32_t LoadConfigStream(std::FILE* file, int32_t* count) {
  int32_t filled = 0;
  char line[kConfigTextSize];
  while (filled < kConfigSlots && ReadLinePiece(file, line)) {
    ParseConfigLine(line, &g_table[filled]);
    ++filled;
  }
  *count = filled;
  return 0;
}

int32_t LoadConfigFile(int32_t* count) {
  // A pipe or device in the file's place is never opened (it could hold the station for good):
  // it counts as no file.
  int64_t size = 0;
  std::FILE* file = files::OpenRegularFile(kConfigFileName, &size);
  if (file == nullptr) return 1;
  LoadConfigStream(file, count);
  std::fclose(file);
  return 0;
}

int32_t GetConfigText(const char* name, char* text) {
  const ConfigEntry* entry = FindEntry(name);
  if (entry == nullptr) return 1;
  std::memcpy(text, entry->value, kConfigTextSize);
  return 0;
}

int32_t GetConfigNumber(const char* name, double* number) {
  const ConfigEntry* entry = FindEntry(name);
  if (entry == nullptr) return 1;
  *number = entry->number;
  return 0;
}

const ConfigEntry* ConfigTable() { return g_table; }

void ClearConfigTable() {
  for (ConfigEntry& entry : g_table) entry = ConfigEntry{};
}

}  // namespace provar
