// The analog front end of the virtual K4: conversion from pin voltage to raw counts with the
// unit's true constants, noise, saturation, volt registers through the calibration flash, the
// source with the jig's relay and attenuator, DACs, supply, rails, temperatures and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench/k4/analog.h"
#include "bench/k4/device.h"
#include "bench/k4/dio.h"
#include "bench/k4/flash_layout.h"
#include "bench/k4/jig.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4 {
namespace {

using testing::VirtualK4;

// The range settings are indexed 0 to 3. The station writes these values, and the range register
// reads back 10^(1-range), as the register test below checks.
const float kRangeValues[4] = {9.9f, 0.9f, 0.09f, 0.009f};

void WriteWords(K4Device& d, uint16_t address, std::vector<uint16_t> words) {
  // ASSERT_TRUE inside a helper only leaves the helper, so the calling test goes on after a
  // failure.
  ASSERT_TRUE(d.WriteRegisters({}, address, words.size(), words.data()).ok()) << address;
}

void WriteFloatReg(K4Device& d, uint16_t address, float value) {
  uint16_t words[2];
  // The float's bits are split into two words. ReadFloatReg joins them back in the same order.
  U32ToWords(FloatBits(value), words);
  WriteWords(d, address, {words[0], words[1]});
}

float ReadFloatReg(K4Device& d, uint16_t address) {
  uint16_t words[2] = {};
  EXPECT_TRUE(d.ReadRegisters({}, address, 2, words).ok()) << address;
  return BitsToFloat(WordsToU32(words));
}

uint32_t ReadRaw(K4Device& d, int channel) {
  uint16_t words[2] = {};
  // Each channel's raw value takes two registers, so channel 8 starts at kRegAinRaw + 16.
  EXPECT_TRUE(d.ReadRegisters({}, static_cast<uint16_t>(kRegAinRaw + 2 * channel), 2, words).ok());
  return WordsToU32(words);
}

// The register writes of one input configuration, in the station's order.
void Configure(K4Device& d, int channel, int range, uint16_t a, uint16_t b, float c) {
  // a is written to the resolution register, b to the negative-input register and c to the
  // settling register. The forced-value test expects negative input 199 to count as single-ended.
  WriteFloatReg(d, static_cast<uint16_t>(kRegAinRange + 2 * channel), kRangeValues[range]);
  WriteWords(d, static_cast<uint16_t>(kRegAinResolution + channel), {a});
  WriteFloatReg(d, static_cast<uint16_t>(kRegAinSettling + 2 * channel), c);
  WriteWords(d, static_cast<uint16_t>(kRegAinNegative + channel), {b});
}

double MeanVolts(K4Device& d, int channel, int samples) {
  double sum = 0.0;
  // The volt register of a channel is at address 2 * channel. For example, channel 6 is at 12.
  for (int i = 0; i < samples; ++i) sum += ReadFloatReg(d, static_cast<uint16_t>(2 * channel));
  return sum / samples;
}

void WriteTrueCalibration(K4Device& d) {
  uint8_t image[kCalibrationImageSize];
  // The unit's true constants are encoded with the profile's pro flag and replace the whole
  // calibration block in flash.
  EncodeTrueCalibration(d.State<AnalogFrontEnd>().truth, d.profile().pro(), image);
  ASSERT_TRUE(d.flash().Replace(kCalibrationConstants, image, sizeof image));
}

struct SourceCase {
  int range;
  float level;
  uint16_t relay;  // line 5: 1 direct, 0 through the attenuator
  bool near_full_scale;
};

class SourceThroughRanges : public ::testing::TestWithParam<SourceCase> {};

// Blank flash: the nominal constants turn the unit's true counts into volts that miss the pin
// voltage by the unit's own errors; the unit's true constants in flash bring the reading onto it.
TEST_P(SourceThroughRanges, CalibrationInFlashChangesWhatTheVoltRegisterReads) {
  const SourceCase& c = GetParam();
  VirtualK4 k4;
  K4Device& d = k4.device();
  // AIN8 is measured against AIN9 at resolution 8 with settling 100.
  Configure(d, 8, c.range, 8, 9, 100.0f);
  WriteWords(d, kRegLineState + kJigRelayLine, {c.relay});
  WriteFloatReg(d, kRegSourceLevel, c.level);
  double node = MeterNodeVolts(d);
  const AnalogTruth& t = d.State<AnalogFrontEnd>().truth;
  // The node is the source level times the true gain plus the true offset. It is scaled by the
  // jig's attenuation only when the relay line is 0.
  double expected_node =
      (c.level * t.source_gain + t.source_offset) * (c.relay ? 1.0 : d.State<Jig>().attenuation);
  EXPECT_DOUBLE_EQ(node, expected_node);

  const ConverterTruth& conv = t.converter[kPathHs][c.range];
  double true_counts =
      node >= 0 ? conv.center + node / conv.p_slope : conv.center - node / conv.n_slope;
  // At or above 33523 counts the range's positive nominal slope (index 4 * range) applies; below
  // it the negative one (4 * range + 1) does. The volts come from the distance to 33523.
  double blank_expected = true_counts >= 33523.0
                              ? (true_counts - 33523.0) * kNominalCalibration[4 * c.range]
                              : (33523.0 - true_counts) * kNominalCalibration[4 * c.range + 1];
  // Averaging 64 readings leaves well under a count of noise.
  double one_count = kNominalCalibration[4 * c.range];
  EXPECT_NEAR(MeanVolts(d, 8, 64), blank_expected, one_count);

  WriteTrueCalibration(d);
  EXPECT_NEAR(MeanVolts(d, 8, 64), node, one_count);
  // Near full scale the unit's errors are far larger than that count: calibration matters.
  if (c.near_full_scale) {
    EXPECT_GT(std::fabs(blank_expected - node), 10 * one_count);
  }
}

// Ranges 2 and 3 go through the attenuator (relay 0), and ranges 0 and 1 are direct. Cases with
// near_full_scale false skip the check on the size of the error.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SourceThroughRanges,
    ::testing::Values(SourceCase{0, 7.5f, 1, true}, SourceCase{0, -7.5f, 1, true},
                      SourceCase{1, 0.75f, 1, true}, SourceCase{1, -0.249f, 1, false},
                      SourceCase{2, 1.65f, 0, true}, SourceCase{2, -0.548f, 0, false},
                      SourceCase{3, 0.165f, 0, true}, SourceCase{3, -0.0548f, 0, false}));

TEST(AnalogModel, RawSaturatesAtFullScaleAndZero) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  Configure(d, 8, 3, 8, 9, 100.0f);
  WriteFloatReg(d, kRegSourceLevel, 0.5f);
  // On range 3, +0.5 V pins the raw value at kRawFullScale and -0.5 V pins it at 0.
  EXPECT_EQ(ReadRaw(d, 8), kRawFullScale);
  WriteFloatReg(d, kRegSourceLevel, -0.5f);
  EXPECT_EQ(ReadRaw(d, 8), 0u);
  // The widest range holds it: near the center plus 0.5 V of counts.
  Configure(d, 8, 0, 8, 9, 100.0f);
  uint32_t raw = ReadRaw(d, 8);
  EXPECT_GT(raw, 0x700000u);
  EXPECT_LT(raw, 0x900000u);
}

struct NoiseCase {
  int range;
  uint16_t a;
  int samples;
  double limit;  // the station's limit in 16-bit counts
};

TEST(AnalogModel, NoiseOfAin15StaysWellInsideEveryNoiseLimitAndFallsWithResolution) {
  // Within each range, a rises through 1, 8 and 12, so each case's spread must be below the last
  // one on the same range. Resolution 12 uses only 16 samples.
  const NoiseCase cases[] = {{0, 1, 128, 12.0}, {3, 1, 128, 110.0}, {0, 8, 128, 1.2},
                             {3, 8, 128, 18.0}, {0, 12, 16, 0.37},  {3, 12, 16, 8.0}};
  for (uint64_t seed : {1u, 2u, 3u, 77u}) {
    VirtualK4 k4({.seed = seed});
    K4Device& d = k4.device();
    // The spreads start at 1e9 for each seed, so the first case on each range always passes the
    // falling check.
    double previous_spread[4] = {1e9, 1e9, 1e9, 1e9};
    for (const NoiseCase& c : cases) {
      Configure(d, 15, c.range, c.a, 199, 200.0f);
      uint32_t lo = 0xFFFFFFFF;
      uint32_t hi = 0;
      for (int i = 0; i < c.samples; ++i) {
        uint32_t raw = ReadRaw(d, 15);
        lo = std::min(lo, raw);
        hi = std::max(hi, raw);
      }
      // Dividing by 256 turns raw counts into the 16-bit counts of the limit. The spread must stay
      // under three quarters of that limit.
      double spread = (hi - lo) / 256.0;
      EXPECT_LT(spread, c.limit * 0.75) << "seed " << seed << " range " << c.range << " A " << c.a;
      // A spread above zero proves that noise is added at all.
      EXPECT_GT(spread, 0.0);
      EXPECT_LT(spread, previous_spread[c.range]) << "range " << c.range << " A " << c.a;
      previous_spread[c.range] = spread;
    }
  }
}

TEST(AnalogModel, NoiseFaultMakesTheFirstMeasurementsNoisyThenClears) {
  // With "ain-noise=2", the test expects the first two measurements to exceed 1.2 and the next two
  // to stay under it. 1.2 is the range 0, resolution 8 noise limit above.
  VirtualK4 k4({.faults = {"ain-noise=2"}});
  K4Device& d = k4.device();
  auto spread_at_a8 = [&d] {
    Configure(d, 15, 0, 1, 199, 200.0f);  // a noise measurement starts at its widest setting
    Configure(d, 15, 0, 8, 199, 200.0f);
    uint32_t lo = 0xFFFFFFFF;
    uint32_t hi = 0;
    for (int i = 0; i < 128; ++i) {
      uint32_t raw = ReadRaw(d, 15);
      lo = std::min(lo, raw);
      hi = std::max(hi, raw);
    }
    return (hi - lo) / 256.0;
  };
  EXPECT_GT(spread_at_a8(), 1.2);
  EXPECT_GT(spread_at_a8(), 1.2);
  EXPECT_LT(spread_at_a8(), 1.2);
  EXPECT_LT(spread_at_a8(), 1.2);
}

TEST(AnalogModel, RelayLineSwitchesTheAttenuator) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  WriteFloatReg(d, kRegSourceLevel, 1.12f);
  double direct = MeterNodeVolts(d);  // line 5 is an input: pulled high, relay direct
  EXPECT_DOUBLE_EQ(direct, SourceOutputVolts(d));
  WriteWords(d, 2005, {0});
  // Writing 0 to register 2005 puts the attenuator in the path, and the node becomes the direct
  // voltage divided by 22.7. Writing 1 restores it.
  EXPECT_DOUBLE_EQ(MeterNodeVolts(d), direct / 22.7);
  WriteWords(d, 2005, {1});
  EXPECT_DOUBLE_EQ(MeterNodeVolts(d), direct);
  // Without a jig nothing reaches AIN8.
  VirtualK4 bare({.faults = {"no-jig"}});
  WriteFloatReg(bare.device(), kRegSourceLevel, 1.12f);
  // With the "no-jig" fault, the node reads exactly 0 whatever the source level.
  EXPECT_EQ(MeterNodeVolts(bare.device()), 0.0);
}

TEST(AnalogModel, DacsLoopBackThroughTheJig) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  const AnalogTruth& t = d.State<AnalogFrontEnd>().truth;
  ASSERT_TRUE(k4.WriteU32(kRegDacCode, 0x2000));
  ASSERT_TRUE(k4.WriteU32(kRegDacCode + 2, 0xC000));
  // Each node voltage is the code minus the true offset, divided by the true slope. DAC1's code is
  // two registers after DAC0's.
  EXPECT_DOUBLE_EQ(InputNodeVolts(d, 0), (0x2000 - t.dac_offset[0]) / t.dac_slope[0]);
  EXPECT_DOUBLE_EQ(InputNodeVolts(d, 1), (0xC000 - t.dac_offset[1]) / t.dac_slope[1]);
  // Volts written go through the DAC constants in flash (nominal while blank).
  ASSERT_TRUE(k4.WriteFloat(kRegDacVolts, 4.0f));
  uint32_t code = 0;
  ASSERT_TRUE(k4.ReadU32(kRegDacCode, &code));
  // With flash blank, the nominal DAC constants turn 4.0 V into code 52900.
  EXPECT_EQ(code, 52900u);
  WriteTrueCalibration(d);
  ASSERT_TRUE(k4.WriteFloat(kRegDacVolts, 4.0f));
  // With the true constants, the node lands within one code's worth of voltage (1 / slope) of 4 V.
  EXPECT_NEAR(InputNodeVolts(d, 0), 4.0, 1.0 / t.dac_slope[0]);
  // 0x10000 does not fit in 16 bits, and the write is refused.
  EXPECT_FALSE(k4.WriteU32(kRegDacCode, 0x10000));
}

TEST(AnalogModel, SupplyRailsAndCurrentsAppearOnTheirInputs) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  WriteTrueCalibration(d);
  const AnalogTruth& t = d.State<AnalogFrontEnd>().truth;
  const JigRecord& r = d.State<Jig>().record;
  Configure(d, 6, 0, 8, 199, 200.0f);
  EXPECT_NEAR(MeanVolts(d, 6, 16), t.supply_volts, 0.001);
  // The same channel measured against AIN7 reads the drop across the sense, and dividing by
  // current_scale gives amps.
  Configure(d, 6, 2, 8, 7, 200.0f);  // across the jig's current sense
  EXPECT_NEAR(MeanVolts(d, 6, 16) / r.current_scale, t.supply_amps, 0.0005);
  Configure(d, 13, 0, 8, 199, 200.0f);
  EXPECT_NEAR(MeanVolts(d, 13, 16) * r.vm_plus_scale, t.vm_plus, 0.005);
  Configure(d, 12, 0, 8, 199, 200.0f);
  EXPECT_NEAR(MeanVolts(d, 12, 16) * r.vm_minus_scale, t.vm_minus, 0.005);
  Configure(d, 10, 1, 8, 199, 5000.0f);
  // Reference currents are volts over the jig's reference resistors. The bias current uses 64
  // samples because its tolerance is 2e-10 A.
  EXPECT_NEAR(MeanVolts(d, 10, 16) / r.ref_10ua_ohms, t.current_10ua, 1e-8);
  Configure(d, 11, 0, 8, 199, 2000.0f);
  EXPECT_NEAR(MeanVolts(d, 11, 16) / r.ref_200ua_ohms, t.current_200ua, 1e-7);
  Configure(d, 4, 3, 8, 199, 5000.0f);
  EXPECT_NEAR(MeanVolts(d, 4, 64) / r.bias_shunt_ohms, t.bias_amps, 2e-10);
  Configure(d, 5, 0, 8, 199, 1000.0f);
  double fahrenheit = MeanVolts(d, 5, 16) * 100.0;
  // The test reads volts times 100 as degrees Fahrenheit and converts them to kelvin. For example,
  // 0.9833 V is 98.33 °F, 36.85 °C and 310 K.
  EXPECT_NEAR((fahrenheit - 32.0) * 5.0 / 9.0 + 273.15, d.State<Jig>().ambient_kelvin, 0.1);
  EXPECT_NEAR(ReadFloatReg(d, kRegInternalKelvin), t.internal_kelvin, 0.1);
}

TEST(AnalogModel, InputRegistersRefuseValuesOutsideTheirSettings) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  for (int range = 0; range < 4; ++range) {
    Configure(d, 3, range, 8, 199, 100.0f);
    // Writing 9.9, 0.9, 0.09 or 0.009 reads back as 10, 1, 0.1 or 0.01.
    EXPECT_FLOAT_EQ(ReadFloatReg(d, kRegAinRange + 6), std::pow(10.0f, 1 - range));
  }
  uint16_t thirteen = 13;
  // Resolution 13 and negative input 16 are refused with exception code 3. A negative range or
  // settling value is refused too.
  EXPECT_EQ(d.WriteRegisters({}, kRegAinResolution + 3, 1, &thirteen).exception, 3);
  uint16_t sixteen = 16;
  EXPECT_EQ(d.WriteRegisters({}, kRegAinNegative + 3, 1, &sixteen).exception, 3);
  EXPECT_FALSE(k4.WriteFloat(kRegAinRange + 6, -1.0f));
  EXPECT_FALSE(k4.WriteFloat(kRegAinSettling + 6, -5.0f));
}

TEST(AnalogModel, TrueConstantsArePerUnitAndWithinTheCalibrationTolerances) {
  AnalogTruth a = DrawAnalogTruth(11);
  AnalogTruth again = DrawAnalogTruth(11);
  AnalogTruth b = DrawAnalogTruth(12);
  // The same seed draws identical constants, and a different seed draws different ones.
  EXPECT_EQ(a.converter[0][0].p_slope, again.converter[0][0].p_slope);
  EXPECT_NE(a.converter[0][0].p_slope, b.converter[0][0].p_slope);
  EXPECT_NE(a.dac_offset[1], b.dac_offset[1]);

  uint8_t image[kCalibrationImageSize];
  for (bool pro : {false, true}) {
    EncodeTrueCalibration(a, pro, image);
    for (int j = 0; j < 128; ++j) {
      // Each constant is stored as four bytes with the most significant byte first.
      uint32_t bits = (uint32_t{image[4 * j]} << 24) | (image[4 * j + 1] << 16) |
                      (image[4 * j + 2] << 8) | image[4 * j + 3];
      double value = BitsToFloat(bits);
      // Slots from kCalConstantCount on are always zero. Without pro, the slots from kCalHrFirst
      // up to kCalDac0Slope are also left zero.
      bool zero = j >= kCalConstantCount || (!pro && j >= kCalHrFirst && j < kCalDac0Slope);
      if (zero) {
        EXPECT_EQ(bits, 0u) << j;
        continue;
      }
      double nominal = kNominalCalibration[j];
      // For the DAC offsets, the test checks the ratio of magnitudes, allowed up to 2. The
      // temperature constants must stay within 1%, IBias within a factor of 3, and all the others
      // within 5%.
      double deviation = (j == kCalDac0Offset || j == kCalDac1Offset)
                             ? std::fabs(value) / std::fabs(nominal)
                             : std::fabs(value - nominal) / std::fabs(nominal);
      double tolerance = j == kCalDac0Offset || j == kCalDac1Offset  ? 2.0
                         : j == kCalTempSlope || j == kCalTempOffset ? 0.01
                         : j == kCalIBias                            ? 3.0
                                                                     : 0.05;
      EXPECT_LE(deviation, tolerance) << "constant " << j;
    }
  }
}

struct FaultCase {
  const char* fault;
  uint16_t address;  // float register read (or 60090)
  int channel;       // configured first (range 0), -1: none
  double expected;
  double tolerance;
};

TEST(AnalogModel, FaultsReachTheRegistersTheTestsRead) {
  const FaultCase cases[] = {
      {"diagnostic-code=2950", kRegDiagnostic, -1, 2950, 0},
      {"int-temperature=320", kRegInternalKelvin, -1, 320.0, 1.5},
      {"supply-volts=4.1", 12, 6, 4.1, 0.03},
      {"ext-temperature=310", 10, 5, (310 - 273.15) * 0.018 + 0.32, 0.015},
  };
  for (const FaultCase& c : cases) {
    VirtualK4 k4({.faults = {c.fault}});
    K4Device& d = k4.device();
    if (c.channel >= 0) Configure(d, c.channel, 0, 8, 199, 200.0f);
    double value;
    // The diagnostic register is read as one word; every other case reads a float pair.
    if (c.address == kRegDiagnostic) {
      uint16_t word = 0;
      ASSERT_TRUE(d.ReadRegisters({}, c.address, 1, &word).ok());
      value = word;
    } else {
      value = ReadFloatReg(d, c.address);
    }
    EXPECT_NEAR(value, c.expected, c.tolerance) << c.fault;
  }

  VirtualK4 stuck({.faults = {"source-stuck"}});
  WriteFloatReg(stuck.device(), kRegSourceLevel, 5.0f);
  // With "source-stuck", the node stays at 0 V even with the source set to 5 V.
  EXPECT_EQ(MeterNodeVolts(stuck.device()), 0.0);

  VirtualK4 dac({.faults = {"dac-error=0.5"}});
  ASSERT_TRUE(dac.WriteU32(kRegDacCode, 0x2000));
  const AnalogTruth& t = dac.device().State<AnalogFrontEnd>().truth;
  EXPECT_DOUBLE_EQ(InputNodeVolts(dac.device(), 0),
                   (0x2000 - t.dac_offset[0]) / t.dac_slope[0] + 0.5);

  // A wrong gain on the 10 V range triples the counts there and leaves the 1 V range alone.
  VirtualK4 gain({.faults = {"gain-error=3"}});
  VirtualK4 good;
  for (VirtualK4* k : {&gain, &good}) {
    Configure(k->device(), 8, 0, 8, 9, 100.0f);
    WriteFloatReg(k->device(), kRegSourceLevel, 0.5f);
  }
  // Subtracting 33523 from the counts leaves the signal part, so the ratio between the two units
  // shows the gain error alone.
  double signal_gain = ReadRaw(gain.device(), 8) / 256.0 - 33523.0;
  double signal_good = ReadRaw(good.device(), 8) / 256.0 - 33523.0;
  EXPECT_NEAR(signal_gain / signal_good, 3.0, 0.1);
}

TEST(AnalogModel, ForcedValuesReplacePhysicsForExactBoundaries) {
  VirtualK4 k4;
  K4Device& d = k4.device();
  AnalogFrontEnd& fe = d.State<AnalogFrontEnd>();
  fe.volts_override = [](int channel, const InputConfig& config) -> std::optional<float> {
    // Returning nullopt leaves the physical model in place. Only channel 6, single-ended, is
    // forced.
    if (channel != 6 || config.negative != kSingleEnded) return std::nullopt;
    return 4.2f;
  };
  fe.forced_kelvin = 310.0f;
  fe.raw_override = [](int channel, const InputConfig& config) -> std::optional<uint32_t> {
    if (channel != 15) return std::nullopt;
    // The forced raw value encodes the range, so range 3 must read 0x800003.
    return 0x800000u + static_cast<uint32_t>(config.range);
  };
  Configure(d, 6, 0, 8, 199, 200.0f);
  EXPECT_EQ(ReadFloatReg(d, 12), 4.2f);
  Configure(d, 6, 2, 8, 7, 200.0f);
  // Channel 6 measured against AIN7 is not single-ended, so the model's value comes back and not
  // the forced 4.2.
  EXPECT_NE(ReadFloatReg(d, 12), 4.2f);
  EXPECT_EQ(ReadFloatReg(d, kRegInternalKelvin), 310.0f);
  Configure(d, 15, 3, 8, 199, 200.0f);
  EXPECT_EQ(ReadRaw(d, 15), 0x800003u);
}

// ---- Calibration the way the station takes it ---------------------------------------------

double MeanCounts(K4Device& d, int channel, int samples) {
  double sum = 0.0;
  for (int i = 0; i < samples; ++i) sum += ReadRaw(d, channel);
  // Dividing by 256 puts the mean in the same count units as the converter's center.
  return sum / samples / 256.0;
}

struct MeasuredRange {
  double p_slope;
  double n_slope;
  double center;
};

// One gain step: the source at +V and -V on AIN8 (against AIN9) measured by the meter on the
// node, and the zero on AIN2 (against AIN3) at the source's ground.
MeasuredRange MeasureRange(K4Device& d, int range, uint16_t a, int samples) {
  // Ranges 0 and 1 use the direct relay and ranges 2 and 3 the attenuator. Settling grows from
  // range to range.
  static const float kSource[4] = {8.0f, 0.8f, 1.76f, 0.176f};
  static const uint16_t kRelay[4] = {1, 1, 0, 0};
  static const float kSettling[4] = {100.0f, 200.0f, 500.0f, 1000.0f};
  WriteWords(d, 2005, {kRelay[range]});
  double meter[2];
  double counts[3];
  for (int p = 0; p < 2; ++p) {
    WriteFloatReg(d, kRegSourceLevel, p == 0 ? kSource[range] : -kSource[range]);
    meter[p] = MeterNodeVolts(d);
    // Both inputs are configured again after each source change, and their reads are averaged. The
    // zero on AIN2 is read once, after the loop, with the source still at -V.
    Configure(d, 8, range, a, 9, kSettling[range]);
    Configure(d, 2, range, a, 3, kSettling[range]);
    counts[p] = MeanCounts(d, 8, samples);
  }
  counts[2] = MeanCounts(d, 2, samples);
  // Each slope is volts per count away from the zero. For example, 8 V over 34000 - 33000 counts
  // gives p_slope 0.008. n_slope divides the negative voltage by the zero minus the negative
  // counts.
  return {meter[0] / (counts[0] - counts[2]), meter[1] / (counts[2] - counts[1]), counts[2]};
}

// The largest error of the volt register of AIN8 over the accuracy points of a range, as a
// fraction of the range's calibration voltage.
double WorstAccuracyError(K4Device& d, int range, uint16_t a, int samples) {
  static const float kPoints[4][7] = {
      {7.51f, 7.5f, 7.49f, 0.0f, -7.49f, -7.5f, -7.51f},
      {0.751f, 0.75f, 0.249f, 0.0f, -0.249f, -0.75f, -0.751f},
      {1.65f, 1.64f, 0.548f, 0.0f, -0.548f, -1.64f, -1.65f},
      {0.16522f, 0.165f, 0.0548f, 0.0f, -0.0548f, -0.165f, -0.16522f}};
  static const double kCalVoltage[4] = {20.6, 2.06, 0.206, 0.0206};
  // The relay setting matches MeasureRange: direct for ranges 0 and 1, attenuated for 2 and 3.
  WriteWords(d, 2005, {static_cast<uint16_t>(range < 2 ? 1 : 0)});
  double worst = 0.0;
  for (float level : kPoints[range]) {
    WriteFloatReg(d, kRegSourceLevel, level);
    Configure(d, 8, range, a, 9, 100.0f);
    Configure(d, 2, range, a, 3, 100.0f);
    worst = std::max(worst,
                     std::fabs(MeanVolts(d, 8, samples) - MeterNodeVolts(d)) / kCalVoltage[range]);
  }
  return worst;
}

TEST(AnalogModel, CalibrationTakenLikeTheStationFindsTheTrueConstantsAndMakesTheUnitAccurate) {
  const double kLimit[4] = {0.0001, 0.0001, 0.0002, 0.001};  // fractions of the cal voltage
  for (uint64_t seed : {1u, 5u, 31u}) {
    VirtualK4 k4({.seed = seed});
    K4Device& d = k4.device();
    const AnalogTruth& t = d.State<AnalogFrontEnd>().truth;
    for (int range = 0; range < 4; ++range) {
      // Blank flash must fail the accuracy limit on every range; otherwise the check after
      // calibration would prove nothing.
      EXPECT_GT(WorstAccuracyError(d, range, 8, 16), kLimit[range]) << "uncalibrated " << range;
    }

    uint8_t image[kCalibrationImageSize];
    // The image starts from the true constants, and the measured converter constants then
    // overwrite their slots. The other constants, such as the DAC and temperature constants, stay
    // true.
    EncodeTrueCalibration(t, true, image);
    for (int path = 0; path < 2; ++path) {
      for (int range = 0; range < 4; ++range) {
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << " path " << path << " range " << range);
        MeasuredRange m =
            path == kPathHs ? MeasureRange(d, range, 8, 256) : MeasureRange(d, range, 12, 16);
        const ConverterTruth& truth = t.converter[path][range];
        EXPECT_NEAR(m.p_slope / truth.p_slope, 1.0, 2e-5);
        EXPECT_NEAR(m.n_slope / truth.n_slope, 1.0, 2e-5);
        EXPECT_NEAR(m.center, truth.center, 0.5);
        const float words[4] = {static_cast<float>(m.p_slope), static_cast<float>(m.n_slope),
                                static_cast<float>(m.center),
                                static_cast<float>(m.n_slope * m.center)};
        // Each range takes four consecutive float slots starting at the path's first slot, with 4
        // bytes per slot.
        uint8_t* at = image + 4 * ((path == kPathHr ? kCalHrFirst : kCalHsFirst) + 4 * range);
        for (int k = 0; k < 4; ++k) {
          uint32_t bits = FloatBits(words[k]);
          // The bytes are stored most significant first, matching the decoding in the tolerance
          // test above.
          for (int b = 0; b < 4; ++b) at[4 * k + b] = static_cast<uint8_t>(bits >> (24 - 8 * b));
        }
      }
    }
    ASSERT_TRUE(d.flash().Replace(kCalibrationConstants, image, sizeof image));
    for (int range = 0; range < 4; ++range) {
      // After calibration, both paths must stay under a quarter of the limit on every range.
      EXPECT_LT(WorstAccuracyError(d, range, 8, 16), kLimit[range] / 4) << "HS " << range;
      EXPECT_LT(WorstAccuracyError(d, range, 12, 4), kLimit[range] / 4) << "HR " << range;
    }
  }
}

// What a blank unit's HS path reads for a pin voltage, noise aside.
double BlankReading(const AnalogTruth& t, int range, double volts) {
  const ConverterTruth& c = t.converter[kPathHs][range];
  // The counts are computed the same way as in the calibration-in-flash test above.
  double counts = volts >= 0 ? c.center + volts / c.p_slope : c.center - volts / c.n_slope;
  const double* nominal = &kNominalCalibration[4 * range];
  // nominal[0] is the positive slope, nominal[1] the negative slope and nominal[2] the center. The
  // slopes are rounded to float, the precision of the constants in flash.
  return counts >= nominal[2] ? (counts - nominal[2]) * static_cast<float>(nominal[0])
                              : (nominal[2] - counts) * static_cast<float>(nominal[1]);
}

TEST(AnalogModel, EveryUnitMeetsThePreCalibrationChecksAndNeedsCalibrationForAccuracy) {
  const double kLimit[4] = {0.0001, 0.0001, 0.0002, 0.001};
  const double kCalVoltage[4] = {20.6, 2.06, 0.206, 0.0206};
  // For ranges 2 and 3, the full-scale point is divided by 22.7, the attenuation expected by the
  // relay test, to give the pin voltage.
  const double kFullPoint[4] = {7.51, 0.751, 1.65 / 22.7, 0.16522 / 22.7};
  // Two thousand drawn units must all pass. The DAC readings use range 0 and the node voltage that
  // the true DAC constants give.
  for (uint64_t seed = 1; seed <= 2000; ++seed) {
    AnalogTruth t = DrawAnalogTruth(seed);
    SCOPED_TRACE(seed);
    // The stream check over Ethernet reads the DAC loopback left by the DAC test, before the
    // unit is calibrated: DAC0 at 0xC000 within 3.7-3.8 V, DAC1 at 0x2000 within 0.6-0.65 V,
    // and a grounded AIN15 within 30 mV, each with room for noise.
    double dac0 = BlankReading(t, 0, (0xC000 - t.dac_offset[0]) / t.dac_slope[0]);
    double dac1 = BlankReading(t, 0, (0x2000 - t.dac_offset[1]) / t.dac_slope[1]);
    EXPECT_GT(dac0, 3.7 + 0.001);
    EXPECT_LT(dac0, 3.8 - 0.001);
    EXPECT_GT(dac1, 0.6 + 0.001);
    EXPECT_LT(dac1, 0.65 - 0.001);
    // The grounded input must read under 10 mV, well inside the 30 mV check.
    EXPECT_LT(std::fabs(BlankReading(t, 0, 0.0)), 0.01);
    // Uncalibrated, the accuracy check at full scale fails on every range.
    for (int range = 0; range < 4; ++range) {
      double worst =
          std::max(std::fabs(BlankReading(t, range, kFullPoint[range]) - kFullPoint[range]),
                   std::fabs(BlankReading(t, range, -kFullPoint[range]) + kFullPoint[range]));
      // Uncalibrated, the worst full-scale error must exceed 1.2 times the limit, so every unit
      // needs calibration.
      EXPECT_GT(worst / kCalVoltage[range], kLimit[range] * 1.2) << "range " << range;
    }
  }
}

}  // namespace
}  // namespace provar::k4
