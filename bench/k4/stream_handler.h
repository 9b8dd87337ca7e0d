// The hook behind the streaming functions 0x41 (start), 0x42 (read) and 0x43 (stop). The frame
// handler parses and checks the requests and builds the answers; a component supplies the scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/k4/register_map.h"

namespace provar::k4 {

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;

  // Starts (or restarts) a stream of `addresses` at `requested_rate` scans per second (finite,
  // above 0); sets the rate actually used. addresses is never empty, scans_per_read never 0.
  virtual Status Start(const Access& access, uint16_t scans_per_read,
                       const std::vector<uint16_t>& addresses, float requested_rate,
                       float* actual_rate) = 0;

  // Delivers the scans whose time has come: at most max_scans scans and at most max_values
  // values in all (what fits the answer), appended to `values` scan by scan; sets `scans` and the
  // device backlog (scans ready but not delivered). Status::DeviceError(203) when none runs.
  virtual Status Read(const Access& access, uint16_t max_scans, size_t max_values,
                      std::vector<float>* values, uint16_t* scans, uint16_t* backlog) = 0;

  // Stops the stream; Status::DeviceError(kCodeStreamNotRunning) when none runs.
  virtual Status Stop(const Access& access) = 0;

  // The device restarted: whatever ran is gone.
  virtual void PowerUp() {}
};

}  // namespace provar::k4
