// The bench's HP34401A: the simulated meter on a pseudo-terminal, probing the node the jig
// drives on AIN8, so that what the station's meter reads is what the device's input sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/k4/device.h"
#include "bench/meter/hp34401a_sim.h"

namespace provar::k4 {

// Where COM1 points when the bench has no meter: a path that never exists, so the station's
// port cannot be opened.
inline constexpr const char* kAbsentMeterPath = "/nonexistent/hp34401a";

struct MeterHostOptions {
  bool absent = false;  // no meter on the bench at all
  bench::MeterFault fault = bench::MeterFault::kNone;
  uint64_t seed = 34401;  // the meter's own noise
  // Replies to "*IDN?" and "CAL:STR?" in place of the instrument's own (empty: its own).
  std::string identification;
  std::string calibration_string;
};

// Names of --meter-fault: "absent", "silent", "noisy", "slow". False for any other name.
bool ApplyMeterFault(const std::string& name, MeterHostOptions* options);

class MeterHost {
 public:
  MeterHost(K4Device& device, MeterHostOptions options);
  ~MeterHost();
  MeterHost(const MeterHost&) = delete;
  MeterHost& operator=(const MeterHost&) = delete;

  // Opens the terminal and starts answering (an absent meter starts nothing). False with a
  // message when no terminal could be had.
  bool Start(char* error, size_t capacity);
  void Stop();

  // The path that stands for the station's COM1: the terminal's, or kAbsentMeterPath.
  std::string path() const;
  // The running simulator (null for an absent meter or before Start).
  bench::Hp34401aSimulator* simulator() { return simulator_.get(); }
  // Clock milliseconds the meter spent on readings (see Hp34401aSimulator::BusyMs), kept after
  // Stop.
  int64_t BusyMs() const;

 private:
  K4Device& device_;
  MeterHostOptions options_;
  std::unique_ptr<bench::Hp34401aSimulator> simulator_;
  int64_t busy_ms_ = 0;  // of simulators already stopped
};

}  // namespace provar::k4
