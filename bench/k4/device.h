// The virtual K4: one object with the device's whole state. Hosts hand it request frames
// (HandleAdu) from a socket or from the in-memory transport; components (identity, flash port,
// digital lines, analog front end, jig, network, stream, firmware) attach register handlers,
// power-up hooks and their own state to it. See bench/k4/README.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/k4/faults.h"
#include "bench/k4/flash_memory.h"
#include "bench/k4/profile.h"
#include "bench/k4/register_map.h"
#include "bench/k4/stream_handler.h"

namespace provar::k4 {

struct DeviceOptions {
  Profile profile = Profile::K4Pro();
  uint64_t seed = 1;
  std::vector<std::string> faults;  // "name" or "name=value"
  std::string state_folder;         // empty: flash kept in memory only
  bool sync_flash = false;          // sync every flash change (survives a host crash too)
};

// Largest request or answer frame: MBAP header plus a 65535-byte length field.
inline constexpr size_t kMaxAduSize = 65535 + 6;

class K4Device {
 public:
  // Builds a device with every component attached (AttachComponents), flash loaded from the
  // state folder (a fresh folder gets a fresh unserialized device) and powered up. Null with a
  // message when the folder is unusable or a fault option is unknown or malformed.
  static std::unique_ptr<K4Device> Create(const DeviceOptions& options, char* error,
                                          size_t capacity);

  // A bare device: no components, not powered up (unit tests of single components).
  explicit K4Device(const DeviceOptions& options);
  ~K4Device();
  K4Device(const K4Device&) = delete;
  K4Device& operator=(const K4Device&) = delete;

  // ---- Hosts ----------------------------------------------------------------------------

  // Answers one request ADU (Modbus TCP: MBAP header and PDU) into `answer`; returns the answer's
  // length, or 0 when there is nothing to answer (no complete header, protocol id not 0, the
  // device is restarting). Never reads or writes out of bounds. Locks the device.
  size_t HandleAdu(Interface interface, const uint8_t* request, size_t length, uint8_t* answer,
                   size_t capacity);

  // Connections belong to one power cycle: a host drops a connection whose epoch is older than
  // the device's, and refuses connections while the device is down.
  uint64_t epoch() const;
  bool IsDown() const;
  // Clock milliseconds until a restarting device takes connections again (0 when it does).
  int64_t DownForMs() const;
  // Hosts learn of a restart at once: the call runs under the device lock from Restart() and must
  // only wake its host (write to a pipe). Returns an id for UnwatchRestarts.
  int WatchRestarts(std::function<void()> wake);
  void UnwatchRestarts(int id);
  // The "drop the connection" fault: true (once) for the request that must go unanswered.
  bool TakeDropFault();

  // ---- Components -----------------------------------------------------------------------

  RegisterMap& registers() { return registers_; }
  FlashMemory& flash() { return flash_; }
  const FlashMemory& flash() const { return flash_; }
  const Profile& profile() const { return profile_; }
  Faults& faults() { return faults_; }
  const Faults& faults() const { return faults_; }
  uint64_t seed() const { return seed_; }

  // The stream component (at most one). Without one, functions 0x41-0x43 answer exception 1.
  void SetStreamHandler(std::unique_ptr<StreamHandler> handler);
  StreamHandler* stream_handler() { return stream_.get(); }

  // Called in registration order at every power-up (creation, soft reset, restart), under the
  // device lock: reset volatile state, latch values read from flash.
  void OnPowerUp(std::function<void()> hook);

  // Component state owned by the device, one object per type, created on first use. Components
  // reach each other's state this way (the jig reads the digital lines' state, for example).
  // Every request looks several up: a slot number per type, not a hash of its name.
  template <typename T>
  T& State() {
    static const size_t slot = NewStateSlot();
    if (slot >= states_.size()) states_.resize(slot + 1);
    std::shared_ptr<void>& state = states_[slot];
    if (!state) state = std::shared_ptr<void>(new T());
    return *static_cast<T*>(state.get());
  }

  // Noise and per-request randomness: one generator seeded from the device seed.
  std::mt19937_64& rng() { return rng_; }
  // A seed of its own for each named use (per-unit constants stay put when components change).
  uint64_t SeedFor(const char* name) const;

  // The device clock (platform/os/clock.h: real, scaled or virtual, like the station's).
  int64_t MonotonicMs() const;
  int64_t NowSeconds() const;
  int64_t MsSincePowerUp() const;

  // Registers through the map, as a frame would reach them (used by the stream component to
  // sample registers, and by tests).
  Status ReadRegisters(const Access& access, uint16_t first, size_t count, uint16_t* words) const;
  Status WriteRegisters(const Access& access, uint16_t first, size_t count, const uint16_t* words);

  // Restarts the device: connections drop, the device refuses new ones for `down_ms` of clock
  // time, every power-up hook runs. Safe to call from a register handler (the answer to the
  // request that caused it is still sent).
  void Restart(uint32_t down_ms);

  // Runs the power-up hooks (Create does this once; call it yourself on a bare device). Call it
  // under the device lock once the device is hosted.
  void PowerUp();

  // The device lock: HandleAdu takes it; hosts and tests take it to look at state from outside.
  std::mutex& mutex() { return mutex_; }

  // Writes pending flash changes; false when the state folder could not be written.
  bool CommitFlash();

 private:
  size_t ProcessAdu(const Access& access, const uint8_t* request, size_t length, uint8_t* answer,
                    size_t capacity);
  Status CheckFaultedRegisters(uint16_t first, size_t count) const;

  RegisterMap registers_;
  FlashMemory flash_;
  Profile profile_;
  Faults faults_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::unique_ptr<StreamHandler> stream_;
  std::vector<std::function<void()>> power_up_hooks_;
  std::vector<std::pair<int, std::function<void()>>> restart_watchers_;
  int next_watcher_id_ = 0;
  static size_t NewStateSlot();
  std::vector<std::shared_ptr<void>> states_;  // by the slot of their type

  mutable std::mutex mutex_;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int64_t> powered_up_ms_{0};
  std::atomic<int64_t> down_until_ms_{0};
  int64_t slow_ms_ = 0;
  int64_t requests_ = 0;
  int64_t drop_after_ = -1;
  struct FaultedRegister {
    uint16_t address = 0;
    uint16_t device_code = 0;  // 0: exception 4 without a code
  };
  static bool ParseFaultedRegister(const std::string& value, FaultedRegister* parsed);
  std::vector<FaultedRegister> faulted_registers_;  // the "exception" fault
};

}  // namespace provar::k4
