/*
 * Runs the bench's simulated HP34401A for a MeterHost, which holds at most one simulator at a
 * time. Start builds it from the options, points its voltage source at MeterNodeVolts on the
 * device, and keeps it only once it has started. Stop stops it, adds its busy time to busy_ms_ and
 * drops it, so BusyMs counts both stopped and running simulators. ApplyMeterFault maps the
 * --meter-fault names onto the options.
 */
#include "bench/k4/host/meter_host.h"

#include <cstring>

#include "bench/k4/analog.h"
#include "platform/os/text.h"

namespace provar::k4 {

bool ApplyMeterFault(const std::string& name, MeterHostOptions* options) {
  if (name == "absent") {
    options->absent = true;
  } else if (name == "silent") {
    options->fault = bench::MeterFault::kSilent;
  } else if (name == "noisy") {
    options->fault = bench::MeterFault::kNoisy;
  } else if (name == "slow") {
    options->fault = bench::MeterFault::kSlow;
  } else {
    return false;
  }
  return true;
}

MeterHost::MeterHost(K4Device& device, MeterHostOptions options)
    : device_(device), options_(options) {}

MeterHost::~MeterHost() { Stop(); }

bool MeterHost::Start(char* error, size_t capacity) {
  // An absent meter, or one already started, counts as success, so a second Start never opens a
  // second terminal.
  if (options_.absent || simulator_) return true;
  bench::Hp34401aOptions sim_options;
  sim_options.fault = options_.fault;
  sim_options.seed = options_.seed;
  // Empty strings keep the simulator's own replies.
  if (!options_.identification.empty()) sim_options.identification = options_.identification;
  if (!options_.calibration_string.empty()) {
    sim_options.calibration_string = options_.calibration_string;
  }
  auto simulator = std::make_unique<bench::Hp34401aSimulator>(sim_options);
  K4Device* device = &device_;
  // Called on the meter's thread; MeterNodeVolts takes the device lock.
  simulator->SetVoltageSource([device] { return MeterNodeVolts(*device); });
  if (!simulator->Start()) {
    provar::text::Format(error, capacity, "no pseudo-terminal for the meter: %s",
                         std::strerror(simulator->LastError()));
    return false;
  }
  // Only a started simulator is kept; on failure the local unique_ptr destroys it, and simulator_
  // stays null, so path() gives kAbsentMeterPath.
  simulator_ = std::move(simulator);
  return true;
}

void MeterHost::Stop() {
  if (!simulator_) return;
  simulator_->Stop();
  // Read before the reset, so the time survives Stop.
  busy_ms_ += simulator_->BusyMs();
  simulator_.reset();
}

int64_t MeterHost::BusyMs() const { return busy_ms_ + (simulator_ ? simulator_->BusyMs() : 0); }

std::string MeterHost::path() const {
  if (options_.absent || !simulator_) return kAbsentMeterPath;
  return simulator_->SlavePath();
}

}  // namespace provar::k4
