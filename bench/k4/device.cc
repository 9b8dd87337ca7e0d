/*
 * Builds and runs the virtual device. The constructor declares the device-wide faults and reads
 * their values. Create then attaches the components, validates the fault options, loads or writes
 * the flash, and powers the device up. Restart and PowerUp set the clock stamps and epoch that
 * hosts read through IsDown, DownForMs and epoch, and Restart wakes the registered watchers.
 * Register access passes through the register map, and CheckFaultedRegisters answers the injected
 * exception fault. Per-type component state and per-name seeds are handed out from here.
 */
#include "bench/k4/device.h"

#include <cstring>

#include "bench/k4/components.h"
#include "bench/k4/factory_contents.h"
#include "bench/k4/state_folder.h"
#include "platform/os/clock.h"
#include "platform/os/text.h"

namespace provar::k4 {
namespace {

// A 64-bit mixing step: nearby inputs such as seeds 1 and 2 give unrelated outputs, and the same
// input always gives the same output.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

K4Device::K4Device(const DeviceOptions& options)
    : profile_(options.profile),
      faults_(options.faults),
      seed_(options.seed),
      rng_(SplitMix(options.seed)) {
  // Declared here rather than in a component so that Validate in Create accepts them on a bare or
  // fully attached device alike.
  faults_.Declare("slow", FaultValue::kInteger, false, "answer every request N ms late");
  faults_.Declare("drop-after", FaultValue::kInteger, false,
                  "close the connection instead of answering request N+1");
  faults_.Declare(
      "exception", FaultValue::kText, false,
      "ADDR[:CODE]: any access to register ADDR answers exception 4 (with device code CODE); "
      "repeatable",
      [](const std::string& value) {
        FaultedRegister parsed;
        return ParseFaultedRegister(value, &parsed);
      });
  faults_.Declare("recovery-version", FaultValue::kNumber, false,
                  "recovery image version in a fresh device's info page");
  // Applied before anything reads the profile, so WriteFactoryContents in Create already sees the
  // overridden version.
  if (faults_.Has("recovery-version")) {
    profile_.recovery_version =
        static_cast<float>(faults_.Number("recovery-version", profile_.recovery_version));
  }
  slow_ms_ = faults_.Integer("slow", 0);
  drop_after_ = faults_.Integer("drop-after", -1);
  powered_up_ms_ = clock::MonotonicMs();
  // Entries the parser rejects are skipped here; the declared fault uses the same parser as its
  // check.
  for (const std::string& value : faults_.Values("exception")) {
    FaultedRegister parsed;
    if (ParseFaultedRegister(value, &parsed)) faulted_registers_.push_back(parsed);
  }
}

K4Device::~K4Device() = default;

// "5000:7" gives address 5000 with device code 7; "5000" gives code 0, meaning exception 4 without
// a code. "5000:0" and "70000" are rejected.
bool K4Device::ParseFaultedRegister(const std::string& value, FaultedRegister* parsed) {
  std::string address_text = value;
  std::string code_text;
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    address_text = value.substr(0, colon);
    code_text = value.substr(colon + 1);
  }
  int64_t address = -1;
  int64_t code = 0;
  if (!ParseInteger(address_text, &address) || address < 0 || address > 65535) return false;
  if (colon != std::string::npos && (!ParseInteger(code_text, &code) || code < 1 || code > 65535)) {
    return false;
  }
  parsed->address = static_cast<uint16_t>(address);
  parsed->device_code = static_cast<uint16_t>(code);
  return true;
}

std::unique_ptr<K4Device> K4Device::Create(const DeviceOptions& options, char* error,
                                           size_t capacity) {
  // Components are attached before Validate, so faults they declare count as known and get their
  // own checks.
  auto device = std::make_unique<K4Device>(options);
  AttachComponents(*device);
  if (!device->faults_.Validate(error, capacity)) return nullptr;
  if (device->slow_ms_ < 0 || device->slow_ms_ > 600'000) {
    text::Format(error, capacity, "fault slow: 0 to 600000 ms");
    return nullptr;
  }
  // Without a folder the flash lives in memory and is written fresh each time; with one, a
  // mismatched stored model is refused.
  if (options.state_folder.empty()) {
    WriteFactoryContents(device->flash_, device->profile_);
  } else {
    Model stored = options.profile.model;
    FolderState state = InspectStateFolder(options.state_folder, &stored, error, capacity);
    if (state == FolderState::kUnusable) return nullptr;
    if (state == FolderState::kExisting && stored != options.profile.model) {
      text::Format(error, capacity, "%.200s holds a %s, not a %s", options.state_folder.c_str(),
                   ModelName(stored), ModelName(options.profile.model));
      return nullptr;
    }
    device->flash_.set_sync(options.sync_flash);
    if (!device->flash_.Open(FlashFolder(options.state_folder), error, capacity)) return nullptr;
    // The state marker is written only after the fresh flash has been committed.
    if (state == FolderState::kFresh) {
      WriteFactoryContents(device->flash_, device->profile_);
      if (!device->flash_.Commit()) {
        text::Format(error, capacity, "cannot write the flash of %.200s",
                     options.state_folder.c_str());
        return nullptr;
      }
      if (!WriteStateMarker(options.state_folder, options.profile.model, options.sync_flash, error,
                            capacity)) {
        return nullptr;
      }
    }
  }
  // Powering up last lets hooks latch values from the flash that was just loaded or written.
  device->PowerUp();
  return device;
}

uint64_t K4Device::epoch() const { return epoch_.load(); }

bool K4Device::IsDown() const {
  // A device that never restarted needs no look at the clock (every request asks).
  const int64_t until = down_until_ms_.load();
  return until != 0 && clock::MonotonicMs() < until;
}

int64_t K4Device::DownForMs() const {
  // A device that never restarted has 0 here, so the difference is negative and the result clamps
  // to 0.
  const int64_t left = down_until_ms_.load() - clock::MonotonicMs();
  return left > 0 ? left : 0;
}

// One counter shared by all devices, so each State<T> type gets the same slot in every device.
size_t K4Device::NewStateSlot() {
  static std::atomic<size_t> next{0};
  return next++;
}

int K4Device::WatchRestarts(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1 and grow under the lock; UnwatchRestarts with an unknown id removes nothing.
  restart_watchers_.emplace_back(++next_watcher_id_, std::move(wake));
  return next_watcher_id_;
}

void K4Device::UnwatchRestarts(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(restart_watchers_, [id](const auto& w) { return w.first == id; });
}

bool K4Device::TakeDropFault() {
  if (drop_after_ < 0) return false;  // set once at creation; most devices have no such fault
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_;
  // With drop_after_ = 2, requests 1 and 2 answer and request 3 returns true; later requests never
  // match again.
  return drop_after_ >= 0 && requests_ == drop_after_ + 1;
}

void K4Device::SetStreamHandler(std::unique_ptr<StreamHandler> handler) {
  stream_ = std::move(handler);
}

void K4Device::OnPowerUp(std::function<void()> hook) {
  if (hook) power_up_hooks_.push_back(std::move(hook));
}

uint64_t K4Device::SeedFor(const char* name) const {
  // Mixing the name's hash with the device seed keeps each named use reproducible for one seed
  // while differing between names.
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the name
  for (const char* p = name ? name : ""; *p; ++p) {
    h ^= static_cast<uint8_t>(*p);
    h *= 1099511628211ull;
  }
  return SplitMix(seed_ ^ h);
}

int64_t K4Device::MonotonicMs() const { return clock::MonotonicMs(); }
int64_t K4Device::NowSeconds() const { return clock::NowSeconds(); }
int64_t K4Device::MsSincePowerUp() const { return clock::MonotonicMs() - powered_up_ms_.load(); }

Status K4Device::ReadRegisters(const Access& access, uint16_t first, size_t count,
                               uint16_t* words) const {
  return registers_.Read(access, first, count, words);
}

Status K4Device::WriteRegisters(const Access& access, uint16_t first, size_t count,
                                const uint16_t* words) {
  return registers_.Write(access, first, count, words);
}

void K4Device::Restart(uint32_t down_ms) {
  // With down_ms = 2000 at clock 10000, IsDown stays true until 12000; the epoch bump makes hosts
  // drop older connections.
  down_until_ms_ = clock::MonotonicMs() + down_ms;
  ++epoch_;
  PowerUp();
  for (auto& watcher : restart_watchers_) watcher.second();
}

void K4Device::PowerUp() {
  // Resetting the stamp makes MsSincePowerUp count from the latest power-up. The stream runs
  // first, then the hooks in registration order.
  powered_up_ms_ = clock::MonotonicMs();
  if (stream_) stream_->PowerUp();
  for (auto& hook : power_up_hooks_) hook();
}

bool K4Device::CommitFlash() { return flash_.Commit(); }

// first 4999 with count 3 covers 4999 to 5001, so a fault at 5000 answers; the first matching
// entry in fault order wins.
Status K4Device::CheckFaultedRegisters(uint16_t first, size_t count) const {
  for (const FaultedRegister& f : faulted_registers_) {
    if (f.address >= first && f.address < first + count) {
      return Status{kExceptionDeviceFailure, f.device_code};
    }
  }
  return Status::Ok();
}

}  // namespace provar::k4
