// The device's analog front end as physics: sixteen inputs with range, resolution (value A),
// negative input (value B) and settling (value C) registers; a converter with per-unit true
// slopes and centers on each path (HS, and HR on the Pro) and range, noise that depends on
// range and resolution, saturation at full scale; volt registers that convert raw counts with
// the calibration constants held in flash (nominal where the flash is erased); two DACs; the
// self-test source; supply, rails, temperatures, current sources and bias current as the jig
// presents them to the inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

namespace provar::k4 {

class K4Device;
class FlashMemory;

inline constexpr int kAnalogInputCount = 16;
inline constexpr int kAnalogRangeCount = 4;
inline constexpr uint16_t kSingleEnded = 199;  // value B: measured against ground
inline constexpr uint32_t kRawFullScale = 0xFFFF00;

// Registers.
inline constexpr uint16_t kRegAinVolts = 0;           // + 2n, float, read
inline constexpr uint16_t kRegDacVolts = 1000;        // + 2d, float
inline constexpr uint16_t kRegSourceLevel = 30014;    // float, volts
inline constexpr uint16_t kRegAinRange = 40000;       // + 2n, float
inline constexpr uint16_t kRegAinNegative = 41000;    // + n, value B
inline constexpr uint16_t kRegAinResolution = 41500;  // + n, value A
inline constexpr uint16_t kRegAinSettling = 42000;    // + 2n, float, value C (microseconds)
inline constexpr uint16_t kRegRefresh = 48005;
inline constexpr uint16_t kRegAinRaw = 50000;   // + 2n, unsigned 32-bit, 24-bit counts
inline constexpr uint16_t kRegDacCode = 51000;  // + 2d, unsigned 32-bit
inline constexpr uint16_t kRegInternalKelvin = 60052;
inline constexpr uint16_t kRegDiagnostic = 60090;

// The calibration constants the firmware converts with: 41 singles at flash 0x3C4000, most
// significant byte first, in this order.
enum CalibrationIndex : int {
  kCalHsFirst = 0,   // 4 per range: PSlope, NSlope, Center, Offset
  kCalHrFirst = 16,  // the same for HR
  kCalDac0Slope = 32,
  kCalDac0Offset = 33,
  kCalDac1Slope = 34,
  kCalDac1Offset = 35,
  kCalTempSlope = 36,
  kCalTempOffset = 37,
  kCalIs10ua = 38,
  kCalIs200ua = 39,
  kCalIBias = 40,
  kCalConstantCount = 41,
};
inline constexpr size_t kCalibrationImageSize = 512;
extern const double kNominalCalibration[kCalConstantCount];

// The constants in flash; an erased word stands for its nominal value.
struct CalibrationConstants {
  float value[kCalConstantCount];
};
CalibrationConstants LoadCalibration(const FlashMemory& flash);

enum Path : int { kPathHs = 0, kPathHr = 1 };

struct InputConfig {
  int range = 0;                     // 0: 10 V, 1: 1 V, 2: 0.1 V, 3: 0.01 V
  uint16_t resolution = 0;           // value A; 0 stands for 8
  uint16_t negative = kSingleEnded;  // value B
  float settling_us = 0.0f;          // value C; 0 is automatic
};

// One path and range of this unit's converter: counts = center + v / p_slope above zero,
// center - v / n_slope below (n_slope negative, as the constants hold it).
struct ConverterTruth {
  double p_slope;
  double n_slope;
  double center;
};

// Everything about this unit that calibration measures or the tests judge, drawn from the seed.
struct AnalogTruth {
  ConverterTruth converter[2][kAnalogRangeCount];  // [path][range]
  double dac_slope[2];                             // codes per volt
  double dac_offset[2];                            // code at 0 V
  double source_gain;    // the self-test source: volts out per volt set ...
  double source_offset;  // ... plus this
  double supply_volts;
  double supply_amps;
  double vm_plus;
  double vm_minus;
  double internal_kelvin;
  double current_10ua;   // amperes
  double current_200ua;  // amperes
  double bias_amps;      // input bias current
};
AnalogTruth DrawAnalogTruth(uint64_t seed);

// The image a perfect calibration of this unit writes (HR words zero unless pro); the DAC
// words use the unit's true DAC constants, the temperature words their nominal values.
void EncodeTrueCalibration(const AnalogTruth& truth, bool pro,
                           uint8_t image[kCalibrationImageSize]);

// The front end's state (K4Device::State<AnalogFrontEnd>()).
struct AnalogFrontEnd {
  InputConfig inputs[kAnalogInputCount];
  uint32_t dac_code[2] = {};
  float source_level = 0.0f;
  uint16_t diagnostic_code = 0;
  uint16_t refresh = 0;
  AnalogTruth truth{};

  // Faults.
  double dac_error_volts[2] = {};
  bool source_stuck = false;
  int noisy_bursts_left = 0;  // -1: every burst
  bool noisy_now = false;
  double noise_factor = 30.0;

  // Test hooks: exact values in place of physics.
  // Raw counts of an input (nullopt: physics); called once per conversion.
  std::function<std::optional<uint32_t>(int channel, const InputConfig& config)> raw_override;
  // The volt register of an input (nullopt: converted from a conversion as usual).
  std::function<std::optional<float>(int channel, const InputConfig& config)> volts_override;
  std::optional<float> forced_kelvin;  // register 60052

  // The calibration constants as last read from flash, and the flash's change count then
  // (every volt register reads them; parsing 43 of them per read cost more than the rest).
  CalibrationConstants calibration{};
  // Standard normal noise; kept, as it draws its values in pairs.
  std::normal_distribution<double> unit_noise{0.0, 1.0};
  uint64_t calibration_flash_changes = UINT64_MAX;

  void PowerUp();
};

// ---- Physics, for the bench and tests (call with the device lock held) --------------------

// Voltage on an input's pin (the jig's nets; 0 V where nothing is connected).
double InputNodeVolts(K4Device& device, int channel);
// The self-test source's output, before the jig's relay and attenuator.
double SourceOutputVolts(K4Device& device);
// One conversion of an input with its current configuration (noise included).
uint32_t ConvertRaw(K4Device& device, int channel);
// The volt register's value for a raw result of an input, with the constants in flash.
float RawToVolts(K4Device& device, int channel, uint32_t raw);

// The node the jig drives on AIN8, as the bench's meter measures it. Takes the device lock.
double MeterNodeVolts(K4Device& device);

// Registers above, and the faults "diagnostic-code=N", "gain-error[=F]", "source-stuck",
// "supply-volts=F", "supply-amps=F", "vm-plus=F", "vm-minus=F", "int-temperature=K",
// "ain-noise[=N]", "dac-error[=F]", "dac1-error[=F]". Attach after the digital lines and the jig.
void AttachAnalog(K4Device& device);

}  // namespace provar::k4
