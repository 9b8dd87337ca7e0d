/*
 * Resolves the station PC's named settings. StationSetting accepts only the listed names and
 * prefers a non-empty environment variable. Otherwise it reads the settings file once, on first
 * need, into a process-wide Settings table. Load splits the file into lines; TakeLine trims each
 * line, skips blank and "#" lines, stores "NAME = value" for known names, and turns anything else
 * into an operator note. ForgetStationSettingsForTest empties the table so that the next lookup
 * reads the file again.
 */
#include "src/config/station_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/operator_notes.h"
#include "platform/os/regular_file.h"
#include "platform/os/text.h"

namespace provar {
namespace {

constexpr size_t kSettingCount = sizeof kStationSettingNames / sizeof kStationSettingNames[0];
// A settings file is a few lines; anything larger is not one.
constexpr int64_t kMaxFileBytes = 64 * 1024;
constexpr size_t kValueSize = 256;

// Slots are indexed like kStationSettingNames; set marks the values the file supplied.
struct Settings {
  bool loaded = false;
  bool set[kSettingCount] = {};
  char values[kSettingCount][kValueSize] = {};
};

Settings& Loaded() {
  static Settings settings;
  return settings;
}

int IndexOf(const std::string& name) {
  for (size_t i = 0; i < kSettingCount; ++i) {
    if (name == kStationSettingNames[i]) return static_cast<int>(i);
  }
  return -1;
}

// Trimming carriage returns makes CR LF lines read like LF lines; an all-blank line becomes empty.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void TakeLine(const std::string& raw, int number, Settings* settings) {
  const std::string line = Trim(raw);
  if (line.empty() || line[0] == '#') return;
  const size_t equals = line.find('=');
  // A line without "=" gets an empty name, which matches no setting and is noted.
  const std::string name = equals == std::string::npos ? "" : Trim(line.substr(0, equals));
  const int index = IndexOf(name);
  if (index < 0) {
    notes::Note(
        "%s line %d: passed over (not one of PROVAR_SERVER_ADDRESS, PROVAR_SERVER_PORT, "
        "PROVAR_RECORDS_DIR, PROVAR_COM1 = value)",
        kStationSettingsFile, number);
    return;
  }
  const std::string value = Trim(line.substr(equals + 1));
  // A value of kValueSize characters or more would not fit with its terminator, so it is refused
  // rather than cut.
  if (value.empty() || value.size() >= kValueSize) {
    notes::Note("%s line %d: %s passed over (empty or longer than %zu characters)",
                kStationSettingsFile, number, name.c_str(), kValueSize - 1);
    return;
  }
  text::Copy(settings->values[index], kValueSize, value.c_str());
  // A later line for the same name replaces an earlier one.
  settings->set[index] = true;
}

void Load(Settings* settings) {
  // Marked before opening, so a missing or oversized file is not tried again on later calls.
  settings->loaded = true;
  int64_t size = 0;
  std::FILE* file = files::OpenRegularFile(kStationSettingsFile, &size);
  if (file == nullptr) return;  // no file: the environment and the defaults
  if (size > kMaxFileBytes) {
    notes::Note("%s: %lld bytes, more than a settings file holds: not read", kStationSettingsFile,
                static_cast<long long>(size));
    std::fclose(file);
    return;
  }
  std::string contents(static_cast<size_t>(size), '\0');
  // The string shrinks to what fread delivered, in case the file turned out shorter than its size.
  contents.resize(std::fread(contents.data(), 1, contents.size(), file));
  std::fclose(file);
  int number = 0;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    TakeLine(contents.substr(start, end - start), ++number, settings);
    start = end + 1;
  }
}

}  // namespace

const char* StationSetting(const char* name) {
  const int index = name != nullptr ? IndexOf(name) : -1;
  if (index < 0) return nullptr;
  const char* from_environment = std::getenv(name);
  // An empty environment variable counts as unset and falls through to the file.
  if (from_environment != nullptr && from_environment[0] != 0) return from_environment;
  Settings& settings = Loaded();
  if (!settings.loaded) Load(&settings);
  return settings.set[index] ? settings.values[index] : nullptr;
}

void ForgetStationSettingsForTest() { Loaded() = Settings{}; }

}  // namespace provar
