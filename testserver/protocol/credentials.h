// The stations allowed to log in: one code and one password each, the password kept only as a
// salted Argon2id hash (libsodium's crypto_pwhash_str), never as text.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace provar::testserver {

struct StationCredential {
  std::string code;           // as the station sends it after "QRZW:" ("00001702")
  std::string password_hash;  // "$argon2id$..."
};

// Readies the hashing library; false when it cannot start (call before the others).
bool StartPasswordHashing();

// A new hash of `password` for a configuration file; false when hashing fails.
bool HashPassword(std::string_view password, std::string* hash);

// True when `hash` is a hash this server can check passwords against.
bool IsPasswordHash(std::string_view hash);

// The station the server accepts when its configuration names none: the login compiled into
// the stations.
StationCredential DefaultStationCredential();

class Credentials {
 public:
  explicit Credentials(std::vector<StationCredential> stations);

  // True when `code` is a known station and `password` is its password. Checking a hash takes
  // tens of milliseconds on purpose; a password once found right is remembered as a keyed
  // digest, so a station's later logins are cheap, while every wrong one pays the full cost.
  bool Accepts(std::string_view code, std::string_view password);
  // True when `password` is remembered as `code`'s (Accepts would answer at once, without the
  // slow check).
  bool Remembers(std::string_view code, std::string_view password) const;
  bool Knows(std::string_view code) const;

 private:
  struct Station {
    StationCredential credential;
    bool verified = false;
    std::array<unsigned char, 32> digest{};
  };
  std::array<unsigned char, 32> Digest(std::string_view code, std::string_view password) const;
  const Station* Find(std::string_view code) const;

  std::vector<Station> stations_;
  std::array<unsigned char, 32> key_{};
  mutable std::mutex mutex_;
};

}  // namespace provar::testserver
