/*
 * Models the analog front end of one unit. A per-unit set of true converter, DAC, source and
 * supply figures is drawn from a seed, changed by any declared faults, and bound to registers
 * whose getters and setters capture pointers to the device and its AnalogFrontEnd state. A volt
 * register read runs InputNodeVolts (the jig's nets), then ConvertRaw (true slopes and center,
 * noise, 24-bit counts), then RawToVolts, which converts back with the constants in flash.
 * Calibration therefore shows only as the gap between the unit's truth and what flash holds.
 * PowerUp resets only host-settable settings.
 */
#include "bench/k4/analog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "bench/k4/device.h"
#include "bench/k4/dio.h"
#include "bench/k4/flash_layout.h"
#include "bench/k4/flash_memory.h"
#include "bench/k4/jig.h"

namespace provar::k4 {

// The firmware's defaults: what it converts with while the calibration flash is erased.
const double kNominalCalibration[kCalConstantCount] = {
    0.00031580578, -0.0003158058, 33523.0, -10.586956522,  // HS 10 V
    3.1580578e-05, -3.15806e-05,  33523.0, -1.0586956522,  // HS 1 V
    3.158058e-06,  -3.1581e-06,   33523.0, -0.1058695652,  // HS 0.1 V
    3.15806e-07,   -3.158e-07,    33523.0, -0.0105869565,  // HS 0.01 V
    0.00031580578, -0.0003158058, 33523.0, -10.586956522,  // HR 10 V
    3.1580578e-05, -3.15806e-05,  33523.0, -1.0586956522,  // HR 1 V
    3.158058e-06,  -3.1581e-06,   33523.0, -0.1058695652,  // HR 0.1 V
    3.15806e-07,   -3.158e-07,    33523.0, -0.0105869565,  // HR 0.01 V
    13200.0,       100.0,         13200.0, 100.0,          // DAC0, DAC1 slope and offset
    -92.6,         467.6,                                  // temperature sensor
    1e-05,         0.0002,        1.5e-08,                 // current sources, bias current
};

namespace {

// The nominal center and 10 V positive slope; DrawAnalogTruth divides the slope by ten for each
// narrower range.
constexpr double kNominalCenter = 33523.0;
constexpr double kNominalPSlope10V = 0.00031580578;
// The self-test source clamps at ±10.5 V, and each DAC output clamps at 0 to 5 V before any fault
// offset is added.
constexpr double kSourceLimitVolts = 10.5;
constexpr double kDacMaxVolts = 5.0;

int RangeForValue(float value) {
  if (value >= 1.5f) return 0;
  if (value >= 0.15f) return 1;
  if (value >= 0.015f) return 2;
  return 3;
}

// Range must be 0 to 3; the range setter only ever stores RangeForValue's results.
float RangeValue(int range) {
  static const float kValues[kAnalogRangeCount] = {10.0f, 1.0f, 0.1f, 0.01f};
  return kValues[range];
}

// Value A as the converter uses it: 0 is the default 8; the HS path ends at 8.
int EffectiveResolution(const K4Device& device, const InputConfig& config) {
  // A value above 8 is cut to 8 unless the profile is pro, so only a pro unit reaches the HR path.
  int a = config.resolution == 0 ? 8 : config.resolution;
  if (!device.profile().pro() && a > 8) a = 8;
  return a;
}

Path PathOf(const K4Device& device, const InputConfig& config) {
  return EffectiveResolution(device, config) >= 9 ? kPathHr : kPathHs;
}

// Noise of one conversion in 16-bit counts (standard deviation). Higher resolution indexes
// average longer; lower ranges amplify the front end's own noise. Every conversion asks, so the
// figures for each resolution index and range are worked out once.
double NoiseCounts(const K4Device& device, const InputConfig& config) {
  // Built once, on first use. Row 0 stays zero and is never read, because the lookup clamps the
  // resolution to 1..12.
  static const auto kTable = [] {
    // Anchors at value A 1, 8 and 12 for the 10 V and the 0.01 V range.
    const double kWide[3] = {1.0, 0.1, 0.035};
    const double kNarrow[3] = {9.0, 1.5, 0.7};
    // Interpolation on a log scale: between(1.0, 0.1, 0.5) is about 0.316.
    auto between = [](double from, double to, double t) { return from * std::pow(to / from, t); };
    std::array<std::array<double, kAnalogRangeCount>, 13> table{};
    for (int a = 1; a <= 12; ++a) {
      double wide;
      double narrow;
      if (a <= 8) {
        // Two segments, 1 to 8 and 8 to 12, each with its own anchors. For example, a = 10 gives t
        // = 0.5 and a wide noise of 0.1 * sqrt(0.35), about 0.059 counts.
        double t = (a - 1) / 7.0;
        wide = between(kWide[0], kWide[1], t);
        narrow = between(kNarrow[0], kNarrow[1], t);
      } else {
        double t = (a - 8) / 4.0;
        wide = between(kWide[1], kWide[2], t);
        narrow = between(kNarrow[1], kNarrow[2], t);
      }
      for (int range = 0; range < kAnalogRangeCount; ++range) {
        // Ranges 1 and 2 lie a third and two thirds of the way from wide to narrow, again on a log
        // scale. At a = 8, range 1 gets 0.1 * 15^(1/3), about 0.25 counts.
        table[a][range] = between(wide, narrow, range / 3.0);
      }
    }
    return table;
  }();
  const int a = std::clamp(EffectiveResolution(device, config), 1, 12);
  return kTable[a][config.range];
}

// Calibration words are stored most significant byte first, the same order PutFloat writes them
// in.
float FlashFloat(const uint8_t* bytes) {
  uint32_t bits = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                  (uint32_t{bytes[2]} << 8) | bytes[3];
  return BitsToFloat(bits);
}

void PutFloat(float value, uint8_t* out) {
  uint32_t bits = FloatBits(value);
  out[0] = static_cast<uint8_t>(bits >> 24);
  out[1] = static_cast<uint8_t>(bits >> 16);
  out[2] = static_cast<uint8_t>(bits >> 8);
  out[3] = static_cast<uint8_t>(bits);
}

float VoltsFromCounts(double counts, const CalibrationConstants& cal, Path path, int range) {
  // Selects the path's and range's four words; for example, HR at 0.1 V starts at word 16 + 4 * 2
  // = 24. The offset word is not used.
  const float* c = &cal.value[(path == kPathHr ? kCalHrFirst : kCalHsFirst) + 4 * range];
  double p_slope = c[0];
  double n_slope = c[1];
  double center = c[2];
  // With the nominal 10 V constants, 1000 counts above the center give 1000 * 0.00031580578, about
  // 0.316 V. Below the center, the negative n_slope makes the result negative.
  double volts = counts >= center ? (counts - center) * p_slope : (center - counts) * n_slope;
  return static_cast<float>(volts);
}

double DacOutputVolts(const AnalogFrontEnd& fe, int dac) {
  // Inverts the unit's true transfer, code = offset + slope * volts: code 13300 with slope 13200
  // and offset 100 gives 1.0 V. The fault error is added after the clamp, so it can push the
  // output outside 0 to 5 V.
  double volts = (fe.dac_code[dac] - fe.truth.dac_offset[dac]) / fe.truth.dac_slope[dac];
  volts = std::clamp(volts, 0.0, kDacMaxVolts);
  return volts + fe.dac_error_volts[dac];
}

// The internal sensor's voltage at a temperature (the nominal temperature constants invert it).
double SensorVolts(double kelvin) {
  // At 299 K this gives (299 - 467.6) / -92.6, about 1.821 V.
  return (kelvin - kNominalCalibration[kCalTempOffset]) / kNominalCalibration[kCalTempSlope];
}

}  // namespace

CalibrationConstants LoadCalibration(const FlashMemory& flash) {
  CalibrationConstants cal;
  const uint8_t* image = flash.bytes() + kCalibrationConstants;
  for (int i = 0; i < kCalConstantCount; ++i) {
    const uint8_t* word = image + 4 * i;
    // Only an all-0xFF word counts as erased. A zero word, such as the HR words
    // EncodeTrueCalibration leaves on a non-pro unit, loads as 0.
    bool erased = word[0] == 0xFF && word[1] == 0xFF && word[2] == 0xFF && word[3] == 0xFF;
    cal.value[i] = erased ? static_cast<float>(kNominalCalibration[i]) : FlashFloat(word);
  }
  return cal;
}

AnalogTruth DrawAnalogTruth(uint64_t seed) {
  // Every draw comes from this one generator in a fixed order. Adding, removing or reordering a
  // draw therefore changes every later figure for a given seed.
  std::mt19937_64 rng(seed);
  auto spread = [&rng](double half_width) {
    return std::uniform_real_distribution<double>(-half_width, half_width)(rng);
  };
  // An error of at least `least` and at most `most`, either sign: no unit comes out of
  // production accurate enough to skip calibration.
  auto error = [&rng](double least, double most) {
    double magnitude = std::uniform_real_distribution<double>(least, most)(rng);
    return std::bernoulli_distribution(0.5)(rng) ? magnitude : -magnitude;
  };
  // Gain errors grow with the amplification of the range. The wide range stays close enough
  // that the DAC loopback read before calibration (3.716 V against a 3.7 V floor) holds.
  static const double kGainLeast[kAnalogRangeCount] = {0.0005, 0.0005, 0.001, 0.004};
  static const double kGainMost[kAnalogRangeCount] = {0.0015, 0.0025, 0.004, 0.008};
  static const double kCenterMost[kAnalogRangeCount] = {8.0, 14.0, 20.0, 30.0};
  AnalogTruth t{};
  for (int path = 0; path < 2; ++path) {
    for (int range = 0; range < kAnalogRangeCount; ++range) {
      ConverterTruth& c = t.converter[path][range];
      // For example, range 2 has a nominal slope of 0.00031580578 / 100, about 3.16e-6 V per
      // count.
      double nominal = kNominalPSlope10V / std::pow(10.0, range);
      c.p_slope = nominal * (1.0 + error(kGainLeast[range], kGainMost[range]));
      // n_slope carries the negative sign the constants use, with a size within 0.03 percent of
      // p_slope's.
      c.n_slope = -c.p_slope * (1.0 + spread(0.0003));
      // The center is off by 4 to 8 counts on the 10 V range and by up to 30 counts on the 0.01 V
      // range.
      c.center = kNominalCenter + error(4.0, kCenterMost[range]);
    }
  }
  for (int dac = 0; dac < 2; ++dac) {
    t.dac_slope[dac] = 13200.0 * (1.0 + spread(0.0015));
    t.dac_offset[dac] = 100.0 + spread(10.0);
  }
  t.source_gain = 1.0 + spread(0.002);
  t.source_offset = spread(0.001);
  t.supply_volts = 5.02 + spread(0.08);
  t.supply_amps = 0.165 + spread(0.02);
  t.vm_plus = 12.5 + spread(0.3);
  t.vm_minus = -12.5 + spread(0.3);
  t.internal_kelvin = 299.0 + spread(1.5);
  t.current_10ua = 1e-5 * (1.0 + spread(0.01));
  t.current_200ua = 2e-4 * (1.0 + spread(0.01));
  t.bias_amps = 1.5e-8 * (1.0 + spread(0.3));
  return t;
}

void EncodeTrueCalibration(const AnalogTruth& truth, bool pro,
                           uint8_t image[kCalibrationImageSize]) {
  // Zeroing first leaves the HR block (when skipped) and every word past the 41 constants at 0,
  // not erased.
  std::memset(image, 0, kCalibrationImageSize);
  for (int path = 0; path < 2; ++path) {
    if (path == kPathHr && !pro) continue;
    for (int range = 0; range < kAnalogRangeCount; ++range) {
      const ConverterTruth& c = truth.converter[path][range];
      uint8_t* word = image + 4 * ((path == kPathHr ? kCalHrFirst : kCalHsFirst) + 4 * range);
      PutFloat(static_cast<float>(c.p_slope), word);
      PutFloat(static_cast<float>(c.n_slope), word + 4);
      PutFloat(static_cast<float>(c.center), word + 8);
      // The offset word is n_slope * center. Nominally that is -0.0003158058 * 33523, about
      // -10.587, matching kNominalCalibration.
      PutFloat(static_cast<float>(c.n_slope * c.center), word + 12);
    }
  }
  PutFloat(static_cast<float>(truth.dac_slope[0]), image + 4 * kCalDac0Slope);
  PutFloat(static_cast<float>(truth.dac_offset[0]), image + 4 * kCalDac0Offset);
  PutFloat(static_cast<float>(truth.dac_slope[1]), image + 4 * kCalDac1Slope);
  PutFloat(static_cast<float>(truth.dac_offset[1]), image + 4 * kCalDac1Offset);
  PutFloat(static_cast<float>(kNominalCalibration[kCalTempSlope]), image + 4 * kCalTempSlope);
  PutFloat(static_cast<float>(kNominalCalibration[kCalTempOffset]), image + 4 * kCalTempOffset);
  PutFloat(static_cast<float>(truth.current_10ua), image + 4 * kCalIs10ua);
  PutFloat(static_cast<float>(truth.current_200ua), image + 4 * kCalIs200ua);
  PutFloat(static_cast<float>(truth.bias_amps), image + 4 * kCalIBias);
}

void AnalogFrontEnd::PowerUp() {
  // Only host-settable state is reset. The truth, faults, hooks, the calibration cache and
  // noisy_bursts_left survive a power cycle.
  for (InputConfig& input : inputs) input = InputConfig{};
  dac_code[0] = dac_code[1] = 0;
  source_level = 0.0f;
  refresh = 0;
  noisy_now = false;
}

double SourceOutputVolts(K4Device& device) {
  const AnalogFrontEnd& fe = device.State<AnalogFrontEnd>();
  // A stuck source ignores the level and also its own gain and offset.
  if (fe.source_stuck) return 0.0;
  double volts = fe.source_level * fe.truth.source_gain + fe.truth.source_offset;
  return std::clamp(volts, -kSourceLimitVolts, kSourceLimitVolts);
}

double InputNodeVolts(K4Device& device, int channel) {
  const AnalogFrontEnd& fe = device.State<AnalogFrontEnd>();
  const AnalogTruth& t = fe.truth;
  // AIN14 is the internal sensor and reads even without the jig; every other input reads 0 V when
  // no jig is present.
  if (channel == 14) return SensorVolts(t.internal_kelvin);
  const Jig& jig = device.State<Jig>();
  if (!jig.present) return 0.0;
  const JigRecord& r = jig.record;
  switch (channel) {
    case 0:
      return DacOutputVolts(fe, 0);
    case 1:
      return DacOutputVolts(fe, 1);
    case 4:
      return t.bias_amps * r.bias_shunt_ohms;
    case 5: {
      // 10 mV per degree Fahrenheit: 298.15 K is 77 °F, which gives 0.77 V.
      double fahrenheit = (jig.ambient_kelvin - 273.15) * 9.0 / 5.0 + 32.0;
      return fahrenheit * 0.01;
    }
    case 6:
      return t.supply_volts;
    case 7:
      // The supply minus supply_amps times the jig record's current_scale.
      return t.supply_volts - t.supply_amps * r.current_scale;
    case 8: {
      double source = SourceOutputVolts(device);
      // With the relay line high, the source reaches the input directly; otherwise it passes
      // through the jig's attenuation.
      bool direct = device.State<DigitalLines>().Level(kJigRelayLine);
      return direct ? source : source * jig.attenuation;
    }
    case 10:
      return t.current_10ua * r.ref_10ua_ohms;
    case 11:
      return t.current_200ua * r.ref_200ua_ohms;
    case 12:
      return t.vm_minus / r.vm_minus_scale;
    case 13:
      return t.vm_plus / r.vm_plus_scale;
    default:
      // 2, 3 and 9 sit at the source's ground, 15 at the device's.
      return 0.0;
  }
}

uint32_t ConvertRaw(K4Device& device, int channel) {
  AnalogFrontEnd& fe = device.State<AnalogFrontEnd>();
  const InputConfig& config = fe.inputs[channel];
  if (fe.raw_override) {
    // The override wins whenever it returns a value; otherwise the physics below runs.
    if (std::optional<uint32_t> raw = fe.raw_override(channel, config)) return *raw;
  }
  double volts = InputNodeVolts(device, channel);
  // Any value B other than 199 measures against that input's node.
  if (config.negative != kSingleEnded) volts -= InputNodeVolts(device, config.negative);
  const ConverterTruth& c = fe.truth.converter[PathOf(device, config)][config.range];
  // Inverts the truth's transfer. Because n_slope is negative, a negative voltage lands below the
  // center.
  double counts = volts >= 0.0 ? c.center + volts / c.p_slope : c.center - volts / c.n_slope;
  double sigma = NoiseCounts(device, config);
  // The noise fault widens AIN15 only while a burst started by StartNoiseBurst is on.
  if (channel == 15 && fe.noisy_now) sigma *= fe.noise_factor;
  counts += sigma * fe.unit_noise(device.rng());
  // Raw results are 16-bit counts times 256, so the center 33523 alone gives 8581888. The clamp to
  // 0xFFFF00 (65535 * 256) makes an overdriven input saturate.
  double raw = std::round(counts * 256.0);
  return static_cast<uint32_t>(std::clamp(raw, 0.0, static_cast<double>(kRawFullScale)));
}

float RawToVolts(K4Device& device, int channel, uint32_t raw) {
  AnalogFrontEnd& fe = device.State<AnalogFrontEnd>();
  const FlashMemory& flash = device.flash();
  // The count starts at UINT64_MAX, so the first call loads the constants. After that, flash is
  // parsed again only when its change count moves.
  if (fe.calibration_flash_changes != flash.changes()) {
    fe.calibration = LoadCalibration(flash);
    fe.calibration_flash_changes = flash.changes();
  }
  const InputConfig& config = fe.inputs[channel];
  // Dividing by 256 brings the raw result back to 16-bit counts.
  return VoltsFromCounts(raw / 256.0, fe.calibration, PathOf(device, config), config.range);
}

double MeterNodeVolts(K4Device& device) {
  // Unlike the other physics functions, this one takes the std::mutex itself, so it must not be
  // called with the lock already held.
  std::lock_guard<std::mutex> lock(device.mutex());
  return InputNodeVolts(device, 8);
}

namespace {

void DeclareFaults(Faults& faults) {
  // The third argument is true just for the faults the header lists with an optional value;
  // ApplyFaults supplies their defaults.
  faults.Declare("diagnostic-code", FaultValue::kInteger, false,
                 "self-diagnostic register 60090 reports N (2950: main oscillator)");
  faults.Declare("gain-error", FaultValue::kNumber, true,
                 "the HS 10 V range converts with F times its gain (default 3)");
  faults.Declare("source-stuck", FaultValue::kNone, false,
                 "the self-test source output stays at 0 V");
  faults.Declare("supply-volts", FaultValue::kNumber, false, "supply voltage Vs of F volts");
  faults.Declare("supply-amps", FaultValue::kNumber, false, "supply current of F amperes");
  faults.Declare("vm-plus", FaultValue::kNumber, false, "multiplexer rail Vm+ of F volts");
  faults.Declare("vm-minus", FaultValue::kNumber, false, "multiplexer rail Vm- of F volts");
  faults.Declare("int-temperature", FaultValue::kNumber, false, "internal temperature of F kelvin");
  faults.Declare("ain-noise", FaultValue::kInteger, true,
                 "AIN15 is noisy in its first N noise measurements (bare: in every one)");
  faults.Declare("dac-error", FaultValue::kNumber, true,
                 "DAC0 output off by F volts (default 0.5)");
  faults.Declare("dac1-error", FaultValue::kNumber, true,
                 "DAC1 output off by F volts (default 0.5)");
}

void ApplyFaults(const Faults& f, AnalogFrontEnd& fe) {
  AnalogTruth& t = fe.truth;
  // Each fault overwrites the drawn truth, so ApplyFaults must run after DrawAnalogTruth. The
  // Number calls default to the drawn value, so an absent fault changes nothing.
  fe.diagnostic_code = static_cast<uint16_t>(f.Integer("diagnostic-code", 0));
  if (f.Has("gain-error")) {
    double factor = f.Number("gain-error", 3.0);
    if (factor > 0.0) {
      // Only the true HS 10 V slopes change while flash keeps the old constants, so there are F
      // times as many counts per volt. With the default 3, 1 V reads about 3 V. A non-positive F
      // is ignored.
      t.converter[kPathHs][0].p_slope /= factor;
      t.converter[kPathHs][0].n_slope /= factor;
    }
  }
  fe.source_stuck = f.Has("source-stuck");
  t.supply_volts = f.Number("supply-volts", t.supply_volts);
  t.supply_amps = f.Number("supply-amps", t.supply_amps);
  t.vm_plus = f.Number("vm-plus", t.vm_plus);
  t.vm_minus = f.Number("vm-minus", t.vm_minus);
  t.internal_kelvin = f.Number("int-temperature", t.internal_kelvin);
  // A bare ain-noise takes the default -1, which means noisy in every burst.
  if (f.Has("ain-noise")) fe.noisy_bursts_left = static_cast<int>(f.Integer("ain-noise", -1));
  if (f.Has("dac-error")) fe.dac_error_volts[0] = f.Number("dac-error", 0.5);
  if (f.Has("dac1-error")) fe.dac_error_volts[1] = f.Number("dac1-error", 0.5);
}

// A noise measurement of AIN15 starts with its widest setting (range 10 V, value A 1); an
// intermittent noise source is on or off for the whole measurement.
void StartNoiseBurst(AnalogFrontEnd& fe) {
  // 0 means quiet, and -1 means noisy every time without counting down. A positive count is spent
  // one burst at a time.
  if (fe.noisy_bursts_left == 0) {
    fe.noisy_now = false;
    return;
  }
  fe.noisy_now = true;
  if (fe.noisy_bursts_left > 0) --fe.noisy_bursts_left;
}

void AddInputRegisters(K4Device& device, RegisterMap& map, int n) {
  // Getters and setters keep raw pointers to the device and its state, so both must outlive the
  // map's use of these lambdas.
  K4Device* dev = &device;
  AnalogFrontEnd* fe = &device.State<AnalogFrontEnd>();
  const char* owner = "analog";
  // Floats and 32-bit values span two registers, hence the 2n stride; 16-bit registers use n.
  map.AddFloat(
      static_cast<uint16_t>(kRegAinVolts + 2 * n),
      [dev, fe, n] {
        if (fe->volts_override) {
          if (std::optional<float> volts = fe->volts_override(n, fe->inputs[n])) return *volts;
        }
        // Each read does a fresh conversion, and so does the raw register, so the two never share
        // one noise draw.
        return RawToVolts(*dev, n, ConvertRaw(*dev, n));
      },
      nullptr, owner);
  map.AddU32(
      static_cast<uint16_t>(kRegAinRaw + 2 * n), [dev, n] { return ConvertRaw(*dev, n); }, nullptr,
      owner);
  map.AddFloat(
      static_cast<uint16_t>(kRegAinRange + 2 * n),
      [fe, n] { return RangeValue(fe->inputs[n].range); },
      [fe, n](float value) {
        // Written as !(value > 0) so that NaN fails too.
        if (!(value > 0.0f) || !std::isfinite(value)) return Status::IllegalValue();
        fe->inputs[n].range = RangeForValue(value);
        return Status::Ok();
      },
      owner);
  map.AddU16(
      static_cast<uint16_t>(kRegAinResolution + n), [fe, n] { return fe->inputs[n].resolution; },
      [fe, n](uint16_t value) {
        if (value > 12) return Status::IllegalValue();
        fe->inputs[n].resolution = value;
        // A burst starts only when resolution 1 is written to AIN15 while its range is already 10
        // V. The range must therefore be set first.
        if (n == 15 && value == 1 && fe->inputs[n].range == 0) StartNoiseBurst(*fe);
        return Status::Ok();
      },
      owner);
  map.AddU16(
      static_cast<uint16_t>(kRegAinNegative + n), [fe, n] { return fe->inputs[n].negative; },
      [fe, n](uint16_t value) {
        // Accepts 199 (single-ended) or an input number from 0 to 15.
        if (value != kSingleEnded && value >= kAnalogInputCount) return Status::IllegalValue();
        fe->inputs[n].negative = value;
        return Status::Ok();
      },
      owner);
  map.AddFloat(
      static_cast<uint16_t>(kRegAinSettling + 2 * n), [fe, n] { return fe->inputs[n].settling_us; },
      [fe, n](float value) {
        // The negated test refuses NaN as well as values outside 0 to 50000 µs.
        if (!(value >= 0.0f && value <= 50000.0f)) return Status::IllegalValue();
        fe->inputs[n].settling_us = value;
        return Status::Ok();
      },
      owner);
}

void AddDacRegisters(K4Device& device, RegisterMap& map, int dac) {
  K4Device* dev = &device;
  AnalogFrontEnd* fe = &device.State<AnalogFrontEnd>();
  const char* owner = "analog";
  int slope_index = dac == 0 ? kCalDac0Slope : kCalDac1Slope;
  map.AddU32(
      static_cast<uint16_t>(kRegDacCode + 2 * dac), [fe, dac] { return fe->dac_code[dac]; },
      [fe, dac](uint32_t code) {
        // The register is 32 bits wide, but only 16-bit codes are accepted.
        if (code > 0xFFFF) return Status::IllegalValue();
        fe->dac_code[dac] = code;
        return Status::Ok();
      },
      owner);
  // Volts in, through the DAC constants in flash.
  map.AddFloat(
      static_cast<uint16_t>(kRegDacVolts + 2 * dac),
      [dev, fe, dac, slope_index] {
        // Unlike RawToVolts, the DAC volt registers parse flash on every access.
        CalibrationConstants cal = LoadCalibration(dev->flash());
        return static_cast<float>(
            (fe->dac_code[dac] - static_cast<double>(cal.value[slope_index + 1])) /
            cal.value[slope_index]);
      },
      [dev, fe, dac, slope_index](float volts) {
        if (!std::isfinite(volts)) return Status::IllegalValue();
        CalibrationConstants cal = LoadCalibration(dev->flash());
        // Computes code = volts * slope + offset. For 1 V with the nominal 13200 and 100 this
        // gives 13300, which the getter turns back into (13300 - 100) / 13200 = 1 V. Codes outside
        // the range clamp to 0..65535.
        double code = std::round(volts * static_cast<double>(cal.value[slope_index]) +
                                 cal.value[slope_index + 1]);
        fe->dac_code[dac] = static_cast<uint32_t>(std::clamp(code, 0.0, 65535.0));
        return Status::Ok();
      },
      owner);
}

}  // namespace

void AttachAnalog(K4Device& device) {
  // Faults are declared before ApplyFaults reads them, and the truth is drawn before the faults
  // change it.
  DeclareFaults(device.faults());
  AnalogFrontEnd* fe = &device.State<AnalogFrontEnd>();
  fe->truth = DrawAnalogTruth(device.SeedFor("analog"));
  ApplyFaults(device.faults(), *fe);
  // The hook keeps the state pointer, which must stay valid for as long as the device can power
  // up.
  device.OnPowerUp([fe] { fe->PowerUp(); });

  K4Device* dev = &device;
  RegisterMap& map = device.registers();
  const char* owner = "analog";
  for (int n = 0; n < kAnalogInputCount; ++n) AddInputRegisters(device, map, n);
  for (int dac = 0; dac < 2; ++dac) AddDacRegisters(device, map, dac);
  map.AddFloat(
      kRegSourceLevel, [fe] { return fe->source_level; },
      [fe](float level) {
        if (!std::isfinite(level)) return Status::IllegalValue();
        fe->source_level = level;
        return Status::Ok();
      },
      owner);
  map.AddU16(
      kRegRefresh, [fe] { return fe->refresh; },
      [fe](uint16_t value) {
        fe->refresh = value;
        return Status::Ok();
      },
      owner);
  map.AddU16(
      kRegDiagnostic, [fe] { return fe->diagnostic_code; }, nullptr, owner);
  // The internal sensor on AIN14, through the temperature constants in flash.
  map.AddFloat(
      kRegInternalKelvin,
      [dev, fe] {
        // A forced value skips both the conversion and the flash lookup.
        if (fe->forced_kelvin) return *fe->forced_kelvin;
        CalibrationConstants cal = LoadCalibration(dev->flash());
        float volts = RawToVolts(*dev, 14, ConvertRaw(*dev, 14));
        // Applies the flash temperature constants to AIN14's volts. With the nominal slope -92.6
        // and offset 467.6, 1.821 V reads about 299 K.
        return static_cast<float>(volts * static_cast<double>(cal.value[kCalTempSlope]) +
                                  cal.value[kCalTempOffset]);
      },
      nullptr, owner);
}

}  // namespace provar::k4
