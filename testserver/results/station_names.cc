/*
 * Maps the peer address of a station's connection to a configured name by the longest matching
 * IPv4 prefix. Add parses and checks each configuration entry into a network, in host byte order,
 * and a prefix length. Name, Label and Selects look addresses up in that list, and Names lists the
 * names without repeats. Entries keep the order in which they were added.
 */
#include "testserver/results/station_names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace provar::testserver {
namespace {

bool ParseAddress(const std::string& text, uint32_t* address) {
  in_addr parsed{};
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; Mask(24) is
// 0xFFFFFF00.
uint32_t Mask(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

std::string AddressOf(const std::string& peer) {
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

bool StationNames::Add(const std::string& key, const std::string& name, std::string* error) {
  Entry entry;
  size_t slash = key.find('/');
  const std::string address = key.substr(0, slash);
  bool ok = ParseAddress(address, &entry.network);
  if (ok && slash != std::string::npos) {
    const std::string bits = key.substr(slash + 1);
    char* end = nullptr;
    long prefix = std::strtol(bits.c_str(), &end, 10);
    ok = !bits.empty() && bits.size() <= 2 && *end == '\0' && prefix >= 0 && prefix <= 32;
    entry.prefix = static_cast<int>(prefix);
    // "10.4.1.7/24" names no subnet exactly: refused rather than guessed.
    ok = ok && (entry.network & ~Mask(entry.prefix)) == 0;
  }
  if (!ok) {
    *error = "station_names: \"" + key.substr(0, 64) +
             "\" is no IPv4 address or subnet (10.4.0.21, 10.4.1.0/24)";
    return false;
  }
  // Only bytes below 0x20 are refused, so bytes from 0x80 upward pass.
  bool printable = std::all_of(name.begin(), name.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
  if (name.empty() || name.size() > kLongestStationName || !printable) {
    *error = "station_names: the name of " + key + " must be 1 to " +
             std::to_string(kLongestStationName) + " printable characters";
    return false;
  }
  for (const Entry& other : entries_) {
    if (other.network == entry.network && other.prefix == entry.prefix) {
      *error = "station_names: " + key + " is named twice";
      return false;
    }
  }
  entry.name = name;
  entries_.push_back(entry);
  return true;
}

std::string StationNames::Name(const std::string& peer) const {
  uint32_t address = 0;
  if (!ParseAddress(AddressOf(peer), &address)) return "";
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    if ((address & Mask(e.prefix)) == e.network && (best == nullptr || e.prefix > best->prefix)) {
      best = &e;
    }
  }
  return best ? best->name : "";
}

std::string StationNames::Label(const std::string& address) const {
  std::string name = Name(address);
  // An empty address never parses, so it has no name and shows as (no address).
  if (address.empty()) return name.empty() ? "(no address)" : name;
  return name.empty() ? address : name + " (" + address + ")";
}

bool StationNames::Selects(const std::string& station, const std::string& address) const {
  // The station is compared with the address as given, port included when present.
  return station.empty() || station == address || station == Name(address);
}

std::vector<std::string> StationNames::Names() const {
  std::vector<std::string> names;
  for (const Entry& e : entries_) {
    if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
  }
  return names;
}

}  // namespace provar::testserver
