#include "testserver/protocol/credentials.h"

#include <sodium.h>

namespace provar::testserver {
namespace {

// Argon2id with 19 MiB and two passes: a guess costs tens of milliseconds and the memory, and
// the server checks only a couple of logins at a time (server.cc), so the memory stays bounded.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = size_t{19} << 20;

// The hash of the password compiled into the stations ("5E71C3A9").
constexpr char kDefaultStationHash[] =
    "$argon2id$v=19$m=19456,t=2,p=1$IJwzMY+XNE4JDjwhPyF+HA$"
    "x3jAe0GPGkJm5dL9+/yVxA9xQ4vbTJwxf+eqbebQQV8";

}  // namespace

bool StartPasswordHashing() { return ::sodium_init() >= 0; }

bool HashPassword(std::string_view password, std::string* hash) {
  char text[crypto_pwhash_STRBYTES];
  if (::crypto_pwhash_str(text, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    return false;
  }
  *hash = text;
  return true;
}

bool IsPasswordHash(std::string_view hash) {
  if (hash.size() >= crypto_pwhash_STRBYTES || hash.substr(0, 10) != "$argon2id$") return false;
  std::string text(hash);
  // -1 when the text is not a hash at all; 0 or 1 (other parameters) are both usable.
  return ::crypto_pwhash_str_needs_rehash(text.c_str(), kOpsLimit, kMemLimit) >= 0;
}

StationCredential DefaultStationCredential() {
  return StationCredential{"00001702", kDefaultStationHash};
}

Credentials::Credentials(std::vector<StationCredential> stations) {
  for (StationCredential& credential : stations) {
    stations_.push_back(Station{std::move(credential), false, {}});
  }
  ::randombytes_buf(key_.data(), key_.size());
}

std::array<unsigned char, 32> Credentials::Digest(std::string_view code,
                                                  std::string_view password) const {
  std::array<unsigned char, 32> digest{};
  crypto_generichash_state state;
  ::crypto_generichash_init(&state, key_.data(), key_.size(), digest.size());
  ::crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(code.data()),
                              code.size());
  const unsigned char zero = 0;
  ::crypto_generichash_update(&state, &zero, 1);
  ::crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
  ::crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

bool Credentials::Knows(std::string_view code) const {
  for (const Station& station : stations_) {
    if (station.credential.code == code) return true;
  }
  return false;
}

const Credentials::Station* Credentials::Find(std::string_view code) const {
  const Station* found = nullptr;
  for (const Station& station : stations_) {
    if (station.credential.code == code) found = &station;
  }
  return found;
}

bool Credentials::Remembers(std::string_view code, std::string_view password) const {
  const Station* found = Find(code);
  if (found == nullptr) return false;
  std::array<unsigned char, 32> digest = Digest(code, password);
  std::lock_guard<std::mutex> lock(mutex_);
  return found->verified &&
         ::sodium_memcmp(found->digest.data(), digest.data(), digest.size()) == 0;
}

bool Credentials::Accepts(std::string_view code, std::string_view password) {
  Station* found = nullptr;
  for (Station& station : stations_) {
    if (station.credential.code == code) found = &station;
  }
  std::array<unsigned char, 32> digest = Digest(code, password);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found != nullptr && found->verified &&
        ::sodium_memcmp(found->digest.data(), digest.data(), digest.size()) == 0) {
      return true;
    }
  }
  // An unknown station pays the same cost as a wrong password, so timing tells neither apart.
  const std::string& hash =
      found != nullptr ? found->credential.password_hash : DefaultStationCredential().password_hash;
  std::string text(password);
  bool match =
      ::crypto_pwhash_str_verify(hash.c_str(), text.c_str(), text.size()) == 0 && found != nullptr;
  ::sodium_memzero(text.data(), text.size());
  if (match) {
    std::lock_guard<std::mutex> lock(mutex_);
    found->verified = true;
    found->digest = digest;
  }
  return match;
}

}  // namespace provar::testserver
