/*
 * Loads and checks the server's TOML configuration. The file must be a regular file of at most 1
 * MiB, and it is parsed by toml++ without exceptions. Unknown top-level keys are refused. Each
 * setting is then read into a fresh ServerConfig that starts from the defaults, so an absent key
 * keeps its default. Ranges and stations are checked together by CheckServerConfig, which callers
 * can also use on its own. The caller's config is replaced only when every step passes.
 */
#include "testserver/server_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#define TOML_HEADER_ONLY 1
// With exceptions off, parse_file returns a parse_result that is tested with operator bool instead
// of throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "testserver/results/model.h"
#include "testserver/store/store_open.h"

namespace provar::testserver {
namespace {

// Far more than any line's configuration.
constexpr off_t kLongestConfigFile = 1 << 20;

// Places are reported by line only, taken from the node's source region.
std::string Place(const toml::source_region& where) {
  return "line " + std::to_string(where.begin.line);
}

// Hex is zero-padded to 12 digits, as in 0x0A5DC3002001-0x0A5DC30FFFFF; decimal reads like
// 520010002-520099999.
std::string RangeText(const ValueRange& range, bool hex) {
  char text[64];
  if (hex) {
    std::snprintf(text, sizeof text, "0x%012" PRIX64 "-0x%012" PRIX64, range.first, range.last);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 "-%" PRIu64, range.first, range.last);
  }
  return text;
}

// An absent key returns true with the defaults untouched. A key that is present must be a
// non-empty list, so the file cannot empty the built-in blocks.
bool ReadRanges(const toml::table& root, std::string_view key, std::vector<ValueRange>* ranges,
                std::string* error) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return true;
  const toml::array* list = node->as_array();
  if (list == nullptr || list->empty()) {
    *error = Place(node->source()) + ": " + std::string(key) +
             " must be a list of { first = ..., last = ... }";
    return false;
  }
  ranges->clear();
  for (const toml::node& item : *list) {
    const toml::table* range = item.as_table();
    std::optional<int64_t> first = range ? (*range)["first"].value<int64_t>() : std::nullopt;
    std::optional<int64_t> last = range ? (*range)["last"].value<int64_t>() : std::nullopt;
    // Exactly two keys are allowed, so a misspelt extra key is refused. TOML integers are signed
    // 64-bit, which is why negatives are rejected before the cast to uint64_t.
    if (!first || !last || range->size() != 2 || *first < 0 || *last < 0) {
      *error = Place(item.source()) + ": each of " + std::string(key) +
               " needs a non-negative integer first and last, and nothing else";
      return false;
    }
    ranges->push_back(ValueRange{static_cast<uint64_t>(*first), static_cast<uint64_t>(*last)});
  }
  return true;
}

// Unlike the ranges, an empty list passes here. It then clears the default login, and
// CheckServerConfig refuses the empty station list.
bool ReadStations(const toml::table& root, std::vector<StationCredential>* stations,
                  std::string* error) {
  const toml::node* node = root.get("station");
  if (node == nullptr) return true;
  const toml::array* list = node->as_array();
  if (list == nullptr) {
    *error = Place(node->source()) + ": station must be written [[station]]";
    return false;
  }
  stations->clear();
  for (const toml::node& item : *list) {
    const toml::table* station = item.as_table();
    std::optional<std::string> code =
        station ? (*station)["code"].value<std::string>() : std::nullopt;
    std::optional<std::string> hash =
        station ? (*station)["password_hash"].value<std::string>() : std::nullopt;
    if (!code || !hash || station->size() != 2) {
      *error = Place(item.source()) +
               ": a [[station]] has a code and a password_hash (text), and nothing else";
      return false;
    }
    stations->push_back(StationCredential{*code, *hash});
  }
  return true;
}

// Each entry goes through StationNames::Add, which may refuse it with its own fault text. A value
// that is not text gets the fault written here.
bool ReadStationNames(const toml::table& root, StationNames* names, std::string* error) {
  const toml::node* node = root.get("station_names");
  if (node == nullptr) return true;
  const toml::table* table = node->as_table();
  if (table == nullptr) {
    *error = Place(node->source()) + ": station_names must be a table [station_names]";
    return false;
  }
  for (const auto& [key, value] : *table) {
    std::optional<std::string> name = value.value<std::string>();
    std::string fault;
    if (!name) fault = "station_names: the name of " + std::string(key.str()) + " is a text";
    if (!name || !names->Add(std::string(key.str()), *name, &fault)) {
      *error = Place(value.source()) + ": " + fault;
      return false;
    }
  }
  return true;
}

// Exactly 8 characters of 0-9 and A-F. "00001702" passes; lower-case "0000170a" does not.
bool IsStationCode(std::string_view code) {
  return code.size() == 8 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// Overlaps and order are the store's rule (CheckRanges); the server adds what the stations
// accept: serials they take as handed out, MACs of 48 bits.
bool CheckRangeBounds(const std::vector<ValueRange>& ranges, const char* what, uint64_t lowest,
                      uint64_t highest, bool hex, std::string* error) {
  *error = CheckRanges(what, ranges);
  if (!error->empty()) return false;
  for (const ValueRange& range : ranges) {
    if (range.first < lowest || range.last > highest) {
      *error = std::string(what) + " range " + RangeText(range, hex) + " is not within " +
               RangeText(ValueRange{lowest, highest}, hex);
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckServerConfig(const ServerConfig& config, std::string* error) {
  // Serials must lie between the station limits. MACs run from 1, so 0 is never allowed, up to the
  // 48-bit maximum.
  if (!CheckRangeBounds(config.serial_ranges, "serial", kLowestStationSerial, kHighestStationSerial,
                        false, error) ||
      !CheckRangeBounds(config.mac_ranges, "MAC", 1, kHighestMac, true, error)) {
    return false;
  }
  if (config.stations.empty()) {
    *error = "no station may log in";
    return false;
  }
  for (size_t i = 0; i < config.stations.size(); ++i) {
    const StationCredential& station = config.stations[i];
    if (!IsStationCode(station.code)) {
      *error = "station code \"" + station.code + "\" is not 8 upper-case hexadecimal digits";
      return false;
    }
    // Each code is compared with every earlier one by exact text.
    for (size_t j = 0; j < i; ++j) {
      if (config.stations[j].code == station.code) {
        *error = "station " + station.code + " is named twice";
        return false;
      }
    }
    // The hash itself is never shown, only whose it is.
    if (!IsPasswordHash(station.password_hash)) {
      *error = "station " + station.code +
               ": password_hash is not a hash from provar-server hash-password";
      return false;
    }
  }
  return true;
}

bool LoadServerConfig(const std::string& path, ServerConfig* config, std::string* error) {
  // Only a regular file: a folder, /dev/zero or a FIFO is no configuration (and reading one
  // could take for ever).
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &info) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = path + ": " + (S_ISDIR(info.st_mode) ? "is a folder" : "is not a regular file") +
             ", not a configuration file";
    return false;
  }
  // The size is checked before parsing, so an oversized file is never read. The limit is 1 << 20 =
  // 1048576 bytes.
  if (info.st_size > kLongestConfigFile) {
    *error =
        path + ": over " + std::to_string(kLongestConfigFile) + " bytes, not a configuration file";
    return false;
  }
  toml::parse_result parsed = toml::parse_file(path);
  if (!parsed) {
    const toml::parse_error& fault = parsed.error();
    *error = path + ": " + Place(fault.source()) + ": " + std::string(fault.description());
    return false;
  }
  const toml::table& root = parsed.table();
  // Every key is checked before any is read, so a misspelt setting is reported instead of being
  // silently ignored.
  for (const auto& [key, value] : root) {
    if (key != "serial_ranges" && key != "mac_ranges" && key != "station" &&
        key != "dashboard_password_hash" && key != "station_names" && key != "time_zone" &&
        key != "abandoned_after_minutes") {
      *error = path + ": " + Place(value.source()) + ": unknown setting \"" +
               std::string(key.str()) + "\"";
      return false;
    }
  }
  ServerConfig loaded;
  std::string fault;
  // CheckServerConfig runs on the whole loaded config, so defaults kept for absent keys are
  // checked too.
  if (!ReadRanges(root, "serial_ranges", &loaded.serial_ranges, &fault) ||
      !ReadRanges(root, "mac_ranges", &loaded.mac_ranges, &fault) ||
      !ReadStations(root, &loaded.stations, &fault) || !CheckServerConfig(loaded, &fault)) {
    *error = path + ": " + fault;
    return false;
  }
  if (const toml::node* hash = root.get("dashboard_password_hash")) {
    std::optional<std::string> text = hash->value<std::string>();
    if (!text || !IsPasswordHash(*text)) {
      *error = path + ": " + Place(hash->source()) +
               ": dashboard_password_hash is not a hash from provar-server hash-password";
      return false;
    }
    loaded.dashboard_password_hash = *text;
  }
  if (!ReadStationNames(root, &loaded.station_names, &fault)) {
    *error = path + ": " + fault;
    return false;
  }
  if (const toml::node* zone = root.get("time_zone")) {
    std::optional<std::string> name = zone->value<std::string>();
    // LoadLineZone only proves the name can be loaded; the loaded zone is dropped and only the
    // name is kept.
    LineZone checked;
    if (!name) fault = "time_zone is a text (an IANA name such as \"Asia/Shanghai\")";
    if (!name || !LoadLineZone(*name, &checked, &fault)) {
      *error = path + ": " + Place(zone->source()) + ": " + fault;
      return false;
    }
    loaded.time_zone = *name;
  }
  if (const toml::node* minutes = root.get("abandoned_after_minutes")) {
    std::optional<int64_t> value = minutes->value<int64_t>();
    // 7 * 24 * 60 = 10080, one week in minutes.
    if (!value || *value < 1 || *value > 7 * 24 * 60) {
      *error = path + ": " + Place(minutes->source()) +
               ": abandoned_after_minutes is a whole number of minutes from 1 to 10080";
      return false;
    }
    loaded.abandoned_after_minutes = static_cast<int>(*value);
  }
  *config = std::move(loaded);
  return true;
}

}  // namespace provar::testserver
