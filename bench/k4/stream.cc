/*
 * Serves the device's streaming requests by sampling ordinary register reads on demand. Start
 * checks the scan list and fixes a rate. Each Read works out from the device clock how many scans
 * are due since Start, clips them to the buffer and the caller's limits, and reads every listed
 * address as a float for each scan. A fault option can replace one address's value, and power-up
 * stops any running stream and clears the settling register.
 */
#include "bench/k4/stream.h"

#include <cmath>
#include <memory>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/stream_handler.h"

namespace provar::k4 {
namespace {

constexpr const char* kOwner = "stream";

struct StreamSettings {
  float settling_us = 0.0f;
};

class RegisterStream final : public StreamHandler {
 public:
  explicit RegisterStream(K4Device& device) : device_(device) {
    const Faults& faults = device.faults();
    if (faults.Has(kFaultStreamValue)) {
      has_fault_ = true;
      // Fault options are read once, when AttachStream builds the handler.
      fault_value_ = static_cast<float>(faults.Number(kFaultStreamValue, 0.0));
      fault_address_ = faults.Integer(kFaultStreamValueAddress, kDefaultStreamFaultAddress);
    }
  }

  Status Start(const Access&, uint16_t scans_per_read, const std::vector<uint16_t>& addresses,
               float requested_rate, float* actual_rate) override {
    (void)scans_per_read;
    // Every listed value is a float over two readable registers.
    for (uint16_t address : addresses) {
      // Rejecting 0xFFFF keeps address + 1 from wrapping to register 0.
      if (address == 0xFFFF || !device_.registers().Owner(address, false) ||
          !device_.registers().Owner(static_cast<uint16_t>(address + 1), false)) {
        return Status::IllegalAddress();
      }
    }
    // The list shares the sample budget, so a longer list caps the per-scan rate lower.
    const double limit = kMaxStreamSamplesPerSecond / static_cast<double>(addresses.size());
    rate_ = std::fmin(static_cast<double>(requested_rate), limit);
    *actual_rate = static_cast<float>(rate_);
    addresses_ = addresses;
    started_ms_ = device_.MonotonicMs();
    delivered_ = 0;
    running_ = true;
    return Status::Ok();
  }

  Status Read(const Access& access, uint16_t max_scans, size_t max_values,
              std::vector<float>* values, uint16_t* scans, uint16_t* backlog) override {
    if (!running_) return Status::DeviceError(kCodeStreamNotRunning);
    const int64_t elapsed = device_.MonotonicMs() - started_ms_;
    // Scans due since Start: at 100 per second, 2500 ms elapsed gives floor(250) = 250.
    const int64_t due =
        static_cast<int64_t>(std::floor(static_cast<double>(elapsed) * rate_ / 1000.0));
    // The buffer holds the newest scans only.
    if (due - delivered_ > kStreamBufferScans) delivered_ = due - kStreamBufferScans;
    const int64_t ready = due - delivered_;
    int64_t n = ready;
    if (n > max_scans) n = max_scans;
    // With 4 addresses, 250 scans ready (buffer permitting), max_scans 50 and max_values 120, fit
    // is 30 and n becomes 30, leaving a backlog of 220.
    const int64_t fit = static_cast<int64_t>(max_values / addresses_.size());
    if (n > fit) n = fit;
    values->clear();
    values->reserve(static_cast<size_t>(n) * addresses_.size());
    for (int64_t scan = 0; scan < n; ++scan) {
      for (uint16_t address : addresses_) {
        float value = 0.0f;
        Status status = Sample(access, address, &value);
        // A failing read ends the request with that status before delivered_ advances, so the same
        // scans are due again on the next Read.
        if (!status.ok()) return status;
        values->push_back(value);
      }
    }
    delivered_ += n;
    *scans = static_cast<uint16_t>(n);
    const int64_t left = ready - n;
    *backlog = static_cast<uint16_t>(left > 0xFFFF ? 0xFFFF : left);
    return Status::Ok();
  }

  Status Stop(const Access&) override {
    if (!running_) return Status::DeviceError(kCodeStreamNotRunning);
    running_ = false;
    return Status::Ok();
  }

  void PowerUp() override { running_ = false; }

 private:
  Status Sample(const Access& access, uint16_t address, float* value) {
    // The fault value replaces the read entirely, so that address's register handler is never
    // called.
    if (has_fault_ && address == fault_address_) {
      *value = fault_value_;
      return Status::Ok();
    }
    uint16_t words[2];
    Status status = device_.ReadRegisters(access, address, 2, words);
    if (status.ok()) *value = BitsToFloat(WordsToU32(words));
    return status;
  }

  K4Device& device_;
  std::vector<uint16_t> addresses_;
  double rate_ = 0.0;
  int64_t started_ms_ = 0;
  int64_t delivered_ = 0;
  bool running_ = false;
  bool has_fault_ = false;
  float fault_value_ = 0.0f;
  int64_t fault_address_ = -1;
};

}  // namespace

void AttachStream(K4Device& device) {
  Faults& faults = device.faults();
  faults.Declare(kFaultStreamValue, FaultValue::kNumber, false,
                 "the stream delivers F for one scan-list address (stream-value-address, "
                 "default 2: input 1)");
  faults.Declare(kFaultStreamValueAddress, FaultValue::kInteger, false,
                 "the scan-list address stream-value replaces");
  device.SetStreamHandler(std::make_unique<RegisterStream>(device));

  StreamSettings& settings = device.State<StreamSettings>();
  device.registers().AddFloat(
      kRegStreamSettling, [&settings] { return settings.settling_us; },
      [&settings](float v) {
        if (!std::isfinite(v) || v < 0.0f || v > 50000.0f) return Status::IllegalValue();
        settings.settling_us = v;
        return Status::Ok();
      },
      kOwner);
  device.OnPowerUp([&settings] { settings.settling_us = 0.0f; });
}

}  // namespace provar::k4
