// Station names from the configuration. Every station logs in with the same compiled-in code, so
// a login names no station; its connection's peer address does. The table maps an address or a
// subnet to a name:
//
//   [station_names]
//   "10.4.0.21" = "Calibration 1"
//   "10.4.1.0/24" = "Final line B"
//
// The most specific entry wins (the longest prefix), so a single address can be named inside a
// named subnet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace provar::testserver {

inline constexpr size_t kLongestStationName = 64;

class StationNames {
 public:
  // Adds one entry; false with *error when the key is no IPv4 address or subnet, the name is empty
  // or too long, or the key is named twice.
  bool Add(const std::string& key, const std::string& name, std::string* error);
  // The name of `address` ("10.4.0.21", or "10.4.0.21:5123" with its port), "" when none.
  std::string Name(const std::string& address) const;
  // What a page shows: "Calibration 1 (10.4.0.21)", or the address alone when unnamed.
  std::string Label(const std::string& address) const;
  // True when `station` (a name, or an address) selects `address`; an empty one selects all.
  bool Selects(const std::string& station, const std::string& address) const;
  // The configured names, in the order given, each once.
  std::vector<std::string> Names() const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    uint32_t network = 0;
    int prefix = 32;
    std::string name;
  };
  std::vector<Entry> entries_;
};

// The address of "a.b.c.d:port" (or of a bare address).
std::string AddressOf(const std::string& peer);

}  // namespace provar::testserver
