// Identity of the unit as its firmware reports it: what other components may read.
#pragma once

#include <cstdint>

namespace provar::k4 {

class K4Device;

struct IdentityState {
  uint32_t serial = 0;            // register 60028, latched from the serial record at power-up
  uint64_t mac = 0;               // register 60020, latched from the MAC record at power-up
  uint32_t startup_settings = 1;  // register 49000: 1 = factory settings
  int64_t rtc_offset_s = 0;       // real-time clock minus the device clock
};

// Serial and MAC as the identity records in flash give them (defaults when blank).
uint32_t SerialFromFlash(const K4Device& device);
uint64_t MacFromFlash(const K4Device& device);

}  // namespace provar::k4
