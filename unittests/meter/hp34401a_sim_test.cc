/*
 * Tests the serial meter simulator through a pseudo-terminal client: identification, remote and
 * local state, range configurations, the error queue, reading format and timing, noise, overload
 * and injected faults. The fixture puts the shared clock into virtual time before starting the
 * simulator, so reading and transfer delays can be checked exactly without real waiting. Commands
 * are confirmed by asking for the error queue afterwards, whose answer follows the earlier
 * commands. Readings checks every reply against the fixed field layout before converting it, and
 * Spread measures the noise within one trigger. The standalone tests set the clock themselves to
 * cover scaled time, seeds, restarts and number formatting.
 */
#include "bench/meter/hp34401a_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "unittests/meter/sim_client.h"

namespace provar::bench {
namespace {

using testing::SimClient;

// Each configuration is one line of semicolon-separated commands. kConfiguredRange holds the range
// each is expected to set, index for index.
const char* const kConfigurations[] = {
    ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
};
const double kConfiguredRange[] = {10.0, 1.0, 0.1};

// Splits a reading reply into its values, checking the meter's format on the way.
std::vector<double> Readings(const std::string& reply) {
  // A field is a sign, one digit, a point, eight digits, E and a signed two-digit exponent: 15
  // characters in all.
  static const std::regex kField("[+-][0-9]\\.[0-9]{8}E[+-][0-9]{2}");
  std::vector<double> values;
  EXPECT_GE(reply.size(), 17u);
  // Each field is 15 characters plus one separator, a comma between fields and CR LF after the
  // last. So n fields make 16n + 1 characters, and a single reading is 17.
  EXPECT_EQ(reply.size() % 16, 1u) << reply;
  for (size_t start = 0; start + 16 <= reply.size(); start += 16) {
    std::string field = reply.substr(start, 15);
    EXPECT_TRUE(std::regex_match(field, kField)) << field;
    // The last field is the one whose two-character terminator ends the reply exactly.
    bool last = start + 17 == reply.size();
    EXPECT_EQ(reply.substr(start + 15, last ? 2 : 1), last ? "\r\n" : ",");
    values.push_back(std::stod(field));
  }
  return values;
}

double Spread(const std::vector<double>& values) {
  // The result is the distance between the largest and the smallest reading.
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

class SimulatedMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time is chosen before the simulator starts, so its delays are counted on the virtual
    // clock from the first command.
    clock::UseVirtual();
    ASSERT_TRUE(meter_.Start()) << meter_.LastError();
    client_ = std::make_unique<SimClient>(meter_.SlavePath());
    ASSERT_TRUE(client_->ok());
  }

  // Sends commands, then makes sure the meter has taken them (its error queue answers last).
  std::string Command(const std::string& text) {
    client_->Send(text);
    // The first queued error comes back, so callers compare it with the no-error line to know the
    // command was accepted.
    return client_->Ask("SYST:ERR?\n");
  }

  std::vector<double> Trigger(int count) {
    EXPECT_EQ(Command("Trig:Count " + std::to_string(count) + "\n"), "+0,\"No error\"\r\n");
    return Readings(client_->Ask("READ?\n"));
  }

  Hp34401aSimulator meter_;
  std::unique_ptr<SimClient> client_;
};

TEST_F(SimulatedMeter, IdentifiesItselfAndFollowsRemoteAndLocal) {
  EXPECT_EQ(meter_.SlavePath().rfind("/dev/pts/", 0), 0u);
  std::string idn = client_->Ask("*IDN?\n");
  EXPECT_EQ(idn, "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  // Four comma-separated fields give exactly three commas.
  EXPECT_EQ(std::count(idn.begin(), idn.end(), ','), 3);
  EXPECT_EQ(client_->Ask("CAL:STR?\n"), "US36012345\r\n");
  EXPECT_FALSE(meter_.Remote());
  Command("SYST:REM\n");
  EXPECT_TRUE(meter_.Remote());
  Command("SYST:LOC\n");
  EXPECT_FALSE(meter_.Remote());
  // Messages are kept in arrival order without their newline, including the SYST:ERR? queries that
  // Command adds.
  std::vector<std::string> received = meter_.ReceivedMessages();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0], "*IDN?");
  EXPECT_EQ(received[1], "CAL:STR?");
}

TEST_F(SimulatedMeter, RangeConfigurationsSetTheRangeAndOneReadingPerTrigger) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Command("Trig:Count 5\n"), "+0,\"No error\"\r\n");
    EXPECT_EQ(meter_.TriggerCount(), 5);
    EXPECT_EQ(Command(kConfigurations[i]), "+0,\"No error\"\r\n") << i;
    EXPECT_DOUBLE_EQ(meter_.RangeVolts(), kConfiguredRange[i]);
    // A configuration line sets the trigger count back to 1, whatever was set before.
    EXPECT_EQ(meter_.TriggerCount(), 1);
  }
  Command("*RST\n");
  // After *RST the range reports 0.0; the overload test uses reset as its autorange case.
  EXPECT_EQ(meter_.RangeVolts(), 0.0);
}

TEST_F(SimulatedMeter, WrongCommandsLandInTheErrorQueue) {
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"FOO:BAR\n", "-113,\"Undefined header\"\r\n"},
      {"Trig:Count 0\n", "-222,\"Data out of range\"\r\n"},
      {"Trig:Count 50001\n", "-222,\"Data out of range\"\r\n"},
      {"Trig:Count four\n", "-222,\"Data out of range\"\r\n"},
      {":CONF:VOLT:DC 2000,1E-3\n", "-222,\"Data out of range\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.error) << c.command;
  // None of the refused Trig:Count commands changed the count from 1.
  EXPECT_EQ(meter_.TriggerCount(), 1);
  Command("*CLS\n");
  // After *CLS the queue answers with no error.
  EXPECT_EQ(client_->Ask("SYST:ERR?\n"), "+0,\"No error\"\r\n");
}

TEST_F(SimulatedMeter, ReadingsHaveTheMeterFormatAndTakeTimeOnTheClock) {
  meter_.SetVoltage(7.51);
  Command(kConfigurations[0]);
  for (int count : {1, 8, 64}) {
    int64_t before = clock::MonotonicMs();
    std::vector<double> values = Trigger(count);
    int64_t took = clock::MonotonicMs() - before;
    ASSERT_EQ(values.size(), static_cast<size_t>(count));
    for (double v : values) EXPECT_NEAR(v, 7.51, 1e-4);
    // Reading time and the transfer at 9600 baud (11 bits a character).
    int64_t bytes = 16 * count + 1;
    // For 8 readings, bytes is 129, and 129 * 11 * 1000 / 9600 truncates to 147, so the total is
    // 1200 + 147 = 1347 ms. For 64 readings it is 9600 + 1174 = 10774 ms.
    EXPECT_EQ(took, 150 * count + bytes * 11 * 1000 / 9600) << count;
    EXPECT_LT(took, 15'000) << "must stay well inside the station's 20 s time-out";
  }
  // Each READ? counts as one served trigger.
  EXPECT_EQ(meter_.TriggersServed(), 3);
}

TEST_F(SimulatedMeter, NoiseIsSmallUnlessTheMeterIsNoisy) {
  // What a calibration point tolerates as the spread of eight readings, by range.
  struct Case {
    int configuration;
    double volts;
    double limit;
  };
  // On the 10 V range the limit is 1 mV. A healthy meter must spread under 0.2 mV, and a noisy one
  // over 5 mV.
  const Case cases[] = {{0, 8.0, 0.001}, {1, 0.8, 0.0005}, {2, 0.0775, 0.00005}};
  for (MeterFault fault : {MeterFault::kNone, MeterFault::kNoisy}) {
    meter_.SetFault(fault);
    for (const Case& c : cases) {
      meter_.SetVoltage(c.volts);
      Command(kConfigurations[c.configuration]);
      std::vector<double> values = Trigger(8);
      ASSERT_EQ(values.size(), 8u);
      double spread = Spread(values);
      // Even without a fault, eight readings are never all equal.
      EXPECT_GT(spread, 0.0) << "the meter has noise of its own";
      if (fault == MeterFault::kNone) {
        EXPECT_LT(spread, c.limit / 5) << c.volts;
      } else {
        EXPECT_GT(spread, c.limit * 5) << c.volts;
      }
    }
  }
}

TEST_F(SimulatedMeter, ValuesBeyondTheRangeReadAsOverload) {
  struct Case {
    int configuration;  // -1: autorange after reset
    double volts;
    const char* reply;
  };
  // 1.76 V is far beyond the 0.1 V range. 1.3 V is beyond what the 1 V range reads, unlike 1.15 V
  // below. 2000 V overloads even in autorange.
  const Case cases[] = {
      {2, 1.76, "+9.90000000E+37\r\n"},
      {2, -1.76, "-9.90000000E+37\r\n"},
      {1, 1.3, "+9.90000000E+37\r\n"},
      {-1, 2000.0, "+9.90000000E+37\r\n"},
  };
  for (const Case& c : cases) {
    meter_.SetVoltage(c.volts);
    Command(c.configuration < 0 ? "*RST\n" : kConfigurations[c.configuration]);
    EXPECT_EQ(client_->Ask("READ?\n"), c.reply) << c.volts;
  }
  meter_.SetVoltage(1.15);
  Command(kConfigurations[1]);
  EXPECT_NEAR(Readings(client_->Ask("READ?\n")).at(0), 1.15, 1e-4) << "20 % over range still reads";
}

TEST_F(SimulatedMeter, SourceIsReadOncePerTrigger) {
  std::atomic<int> calls{0};
  // The counter advances on every call, so each reading shows which call produced it.
  meter_.SetVoltageSource([&calls] { return 1.0 + calls++; });
  Command(kConfigurations[0]);
  std::vector<double> first = Trigger(4);
  std::vector<double> second = Trigger(4);
  // Two triggers of four readings make two source calls, so every reading within a trigger comes
  // from the same value.
  EXPECT_EQ(calls.load(), 2);
  for (double v : first) EXPECT_NEAR(v, 1.0, 1e-3);
  for (double v : second) EXPECT_NEAR(v, 2.0, 1e-3);
}

TEST_F(SimulatedMeter, SilentMeterTakesCommandsAndNeverAnswers) {
  meter_.SetFault(MeterFault::kSilent);
  // With a 100 ms wait and no answer, Ask returns an empty string.
  EXPECT_EQ(client_->Ask("*IDN?\n", 100), "");
  EXPECT_EQ(client_->Ask("READ?\n", 100), "");
  // A silent meter still records what it received.
  EXPECT_EQ(meter_.ReceivedMessages(), (std::vector<std::string>{"*IDN?", "READ?"}));
}

TEST_F(SimulatedMeter, SlowReadingOutlastsTheTimeOutInVirtualTime) {
  meter_.SetFault(MeterFault::kSlow);
  Command(kConfigurations[0]);
  int64_t before = clock::MonotonicMs();
  EXPECT_EQ(client_->Ask("READ?\n", 100), "");
  // More than 21 s passed on the clock while the client waited, and no reading came.
  EXPECT_GT(clock::MonotonicMs() - before, 21'000);
  // Any new command ends the reading; the meter answers again.
  EXPECT_EQ(client_->Ask("SYST:ERR?\n"), "-410,\"Query INTERRUPTED\"\r\n");
}

TEST(SimulatedMeterScaled, SlowReadingArrivesAfterTheTimeOutUnlessInterrupted) {
  // Without the guards' real-time floor the station's time-out is 20 s of clock time, and the
  // slow reading takes 25 s.
  setenv("PROVAR_GUARD_FLOOR_MS", "0", 1);
  clock::ConfigureFromEnvironment();
  unsetenv("PROVAR_GUARD_FLOOR_MS");
  // 25 s at a scale of 0.002 is 50 ms of real time.
  clock::UseScaled(0.002);  // 25 s of clock time is 50 ms
  Hp34401aOptions options;
  options.fault = MeterFault::kSlow;
  Hp34401aSimulator meter(options);
  ASSERT_TRUE(meter.Start());
  SimClient client(meter.SlavePath());
  ASSERT_TRUE(client.ok());
  meter.SetVoltage(-7.5);
  int64_t before = clock::MonotonicMs();
  std::string reply = client.Ask("READ?\n");
  // The reading arrived only after more than 25 s of clock time.
  EXPECT_GT(clock::MonotonicMs() - before, 25'000);
  EXPECT_NEAR(Readings(reply).at(0), -7.5, 1e-3);

  // Interrupted by identification: only the identification comes back.
  client.Send("READ?\n");
  EXPECT_EQ(client.Ask("*IDN?\n"), "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
  // Nothing else arrives within 200 ms: the interrupted reading is never sent.
  EXPECT_EQ(client.ReadLine(200), "");
  meter.Stop();
  // Reconfigures the clock from the environment, where the floor variable is no longer set.
  clock::ConfigureFromEnvironment();
}

TEST(SimulatedMeterSeed, SameSeedGivesTheSameReadings) {
  clock::UseVirtual();
  std::vector<std::string> replies;
  // Two runs share seed 7 and one uses 8, so equal seeds must match and different seeds must
  // differ.
  for (uint64_t seed : {7u, 7u, 8u}) {
    Hp34401aOptions options;
    options.seed = seed;
    Hp34401aSimulator meter(options);
    ASSERT_TRUE(meter.Start());
    meter.SetVoltage(0.8);
    SimClient client(meter.SlavePath());
    client.Send("Trig:Count 6\n");
    replies.push_back(client.Ask("READ?\n"));
  }
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_NE(replies[0], replies[2]);
}

TEST(SimulatedMeterLife, StartsStopsAndStartsAgain) {
  clock::UseVirtual();
  Hp34401aOptions options;
  options.identification = "HEWLETT-PACKARD,34401A,0,10-5-2";
  Hp34401aSimulator meter(options);
  EXPECT_FALSE(meter.Running());
  EXPECT_EQ(meter.SlavePath(), "");
  ASSERT_TRUE(meter.Start());
  // Start refuses while the simulator is already running.
  EXPECT_FALSE(meter.Start()) << "already running";
  meter.Stop();
  // A second Stop is accepted, and stopping clears the slave path.
  meter.Stop();
  EXPECT_EQ(meter.SlavePath(), "");
  ASSERT_TRUE(meter.Start());
  SimClient client(meter.SlavePath());
  EXPECT_EQ(client.Ask("*IDN?\n"), "HEWLETT-PACKARD,34401A,0,10-5-2\r\n");
}

TEST(SimulatedMeterFormat, ReadingsAreFifteenCharacters) {
  struct Case {
    double volts;
    const char* text;
  };
  // Magnitudes at or beyond the overload value print as the overload text with their sign, and NaN
  // prints as positive overload. 1.5e-99 still fits a two-digit exponent; 1e-120 prints as zero.
  const Case cases[] = {
      {7.51, "+7.51000000E+00"},    {-0.0206, "-2.06000000E-02"},      {0.0, "+0.00000000E+00"},
      {123.456, "+1.23456000E+02"}, {9.9e37, "+9.90000000E+37"},       {1e200, "+9.90000000E+37"},
      {-1e200, "-9.90000000E+37"},  {std::nan(""), "+9.90000000E+37"}, {1.5e-99, "+1.50000000E-99"},
      {1e-120, "+0.00000000E+00"},
  };
  for (const Case& c : cases) {
    // 16 bytes hold 15 characters plus the terminating null.
    char text[16];
    FormatHp34401aReading(c.volts, text);
    EXPECT_STREQ(text, c.text) << c.volts;
  }
}

}  // namespace
}  // namespace provar::bench
