// The calibration station's test jig: digital wiring (line pairs, the M lines together, E7 tied
// low, E6 open, its code on lines 0-4), its 32-byte memory record read through the device
// (setup at 5100, record at 5160), and the analog parts it puts on the inputs: DAC loopback,
// the calibration source's relay and attenuator on AIN8, current-source reference resistors,
// bias shunt, supply and current sense, rail dividers and an external temperature sensor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar::k4 {

class K4Device;

// The record as the jig's memory holds it (offsets of the 32 bytes in comments).
struct JigRecord {
  uint8_t code = 3;                   // 1
  uint16_t type = 6;                  // 2-3
  float vm_plus_scale = 4.0213f;      // 4: Vm+ = AIN13 x scale
  float vm_minus_scale = 3.9874f;     // 8: Vm- = AIN12 x scale
  float ref_200ua_ohms = 9996.4f;     // 12
  float reserved = 0.0f;              // 16
  float ref_10ua_ohms = 49912.0f;     // 20
  float current_scale = 0.2012f;      // 24: volts across the supply sense per ampere
  float bias_shunt_ohms = 100230.0f;  // 28

  // The 32 bytes, multi-byte values most significant byte first.
  void Encode(uint8_t out[32]) const;
};

// Register addresses of the jig's memory access.
inline constexpr uint16_t kRegJigSetup = 5100;   // 11 registers
inline constexpr uint16_t kRegJigRecord = 5160;  // 16 registers
inline constexpr int kJigSetupWords = 11;
inline constexpr int kJigRecordWords = 16;

// Digital lines of the jig.
inline constexpr int kJigCodeLines = 5;  // lines 0-4 carry the code (a 0 bit is tied low)
inline constexpr int kJigRelayLine = 5;  // drives the source relay: high = direct to AIN8
inline constexpr int kLineE6 = 14;       // open
inline constexpr int kLineE7 = 15;       // tied low

// The jig (K4Device::State<Jig>()).
struct Jig {
  bool present = true;
  uint8_t wired_code = 3;  // the code wired on lines 0-4
  JigRecord record;
  // The attenuator in front of AIN8 while the relay line is low.
  double attenuation = 1.0 / 22.7;
  // The bench's air temperature, seen by the jig's sensor on AIN5 (10 mV per degree F).
  double ambient_kelvin = 296.65;
  // Setup words last written at 5100.
  uint16_t setup[kJigSetupWords] = {};
};

// Applies the jig's wiring to the digital lines (nothing without a jig).
void WireJig(const Jig& jig, K4Device& device);

// Puts the jig on the bench or takes it away (k4-bench's --jig / --no-jig), rewiring the lines
// at once; it stays so across power cycles. Call with the device lock held (or before hosting).
void SetJigAttached(K4Device& device, bool attached);

// Registers 5100-5110 and 5160-5175, the jig's wiring at power-up, and the faults "no-jig",
// "jig-code=N" (code in the record), "jig-wired-code=N" (code on the lines), "jig-type=N",
// "ext-temperature=K".
// Attach after the digital lines.
void AttachJig(K4Device& device);

}  // namespace provar::k4
