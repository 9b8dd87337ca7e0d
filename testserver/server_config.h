// The server's configuration file (TOML): the serial and MAC blocks of this server's line and
// the stations allowed to log in. Without a file the server runs on the built-in defaults: the
// blocks of result_store.h and the login compiled into the stations.
//
//   serial_ranges = [ { first = 520010002, last = 520099999 } ]
//   mac_ranges = [ { first = 0x0A5DC3002001, last = 0x0A5DC30FFFFF } ]
//
//   [[station]]
//   code = "00001702"
//   password_hash = "$argon2id$v=19$..."     # from: provar-server hash-password
//
//   dashboard_password_hash = "$argon2id$..."  # the dashboard's, when served off loopback
//                                              # (a top-level key: write it above [[station]])
//   time_zone = "Asia/Shanghai"                # the line's days (IANA name; UTC by default)
//   abandoned_after_minutes = 120              # /live: a device in progress this long is
//                                              # shown as abandoned
//
//   [station_names]                            # peer address or subnet -> station name
//   "10.4.0.21" = "Calibration 1"
//   "10.4.1.0/24" = "Final line B"
//
// Every setting is optional: a file holding only [station_names] keeps every other default.
#pragma once

#include <string>
#include <vector>

#include "testserver/protocol/credentials.h"
#include "testserver/results/station_names.h"
#include "testserver/store/result_store.h"

namespace provar::testserver {

// Serial numbers the stations accept as handed out by the server.
inline constexpr uint64_t kLowestStationSerial = 520010002;
inline constexpr uint64_t kHighestStationSerial = 530010000;
inline constexpr uint64_t kHighestMac = 0xFFFFFFFFFFFF;

struct ServerConfig {
  std::vector<ValueRange> serial_ranges = kDefaultSerialRanges;
  std::vector<ValueRange> mac_ranges = kDefaultMacRanges;
  std::vector<StationCredential> stations = {DefaultStationCredential()};
  // The dashboard's password when it is served off loopback (serve --http ADDRESS:PORT).
  std::string dashboard_password_hash;
  StationNames station_names;
  std::string time_zone = "UTC";
  int abandoned_after_minutes = 120;
};

// Reads and checks the file; false with *error naming the file, the place and the fault.
bool LoadServerConfig(const std::string& path, ServerConfig* config, std::string* error);

// Checks blocks (first <= last, inside what the stations accept, no two overlapping) and
// stations (codes of 8 hexadecimal digits, each once, with a usable hash).
bool CheckServerConfig(const ServerConfig& config, std::string* error);

}  // namespace provar::testserver
