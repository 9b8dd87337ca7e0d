// Serialization tests against the virtual K4 in virtual time, with a scripted test server.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "src/checks/test_functions.h"
#include "unittests/checks/station_test_support.h"
#include "unittests/checks/wire_tap.h"
#include "unittests/support/virtual_k4.h"

namespace provar {
namespace {

using k4::Model;
using k4::testing::VirtualK4;
using testing::CaseName;
using testing::PrintTo;
using testing::RunStationTest;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::WireTap;

// Short aliases for the two station modes the cases use most; kModeAssignSerial and kModeAssignMac
// are used by their full names.
constexpr uint32_t kFinal = kFinalStationMode;
constexpr uint32_t kCal = kCalStationMode;

// Flash addresses the benches read and write directly. The serial record is 12 bytes and the MAC
// record 8 bytes, so the two do not overlap (0x3C3000 + 12 = 0x3C300C, below 0x3C3014).
constexpr uint32_t kSerialRecord = 0x3C3000;
constexpr uint32_t kMacRecord = 0x3C3014;
constexpr uint32_t kManufacturingRecord = 0x3C6000;
// Marks "no record" in the int64_t stored and *_after fields. Serials and 48-bit MACs are never
// negative, so -1 cannot collide with a real value. A blank record is checked as all 0xFF bytes,
// which is how these tests expect erased flash to read.
constexpr int64_t kBlank = -1;

// Builds the 12-byte serial record: a fixed four-byte header, four zero bytes, then the serial
// with its least significant byte first. For 520010002 (0x1EFEB912) the last four bytes are 12 B9
// FE 1E. The same bytes serve both to seed flash and to check what the station wrote.
std::vector<uint8_t> SerialRecord(uint32_t serial) {
  return {0x08,
          0xBE,
          0xE1,
          0x7D,
          0,
          0,
          0,
          0,
          static_cast<uint8_t>(serial),
          static_cast<uint8_t>(serial >> 8),
          static_cast<uint8_t>(serial >> 16),
          static_cast<uint8_t>(serial >> 24)};
}

// Builds the 8-byte MAC record: two zero bytes, then the MAC with its most significant byte first.
// The shifts reach only the low 48 bits, so anything above them is dropped. For 0x0A5DC3002ABC the
// record is 00 00 0A 5D C3 00 2A BC.
std::vector<uint8_t> MacRecord(uint64_t mac) {
  std::vector<uint8_t> record(8, 0);
  // Byte 2+i takes the bits from 8*(5-i) upward, so i = 0 gets the top byte (0x0A in the example)
  // and i = 5 gets the bottom byte.
  for (int i = 0; i < 6; ++i) record[2 + i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
  return record;
}

// One virtual device, opened as the plan opens it, and the station's context for it.
struct Bench {
  // The faults go to the VirtualK4, where they change what the device reports or make a given
  // access fail. The mode defaults to kCal, the mode in which the cases expect the checks to
  // assign.
  explicit Bench(std::vector<std::string> faults = {}, uint32_t mode = kCal)
      : k4(Model::kK4Pro, std::move(faults)) {
    ctx.station_mode = mode;
  }
  // Closes the handle that OpenMorvaneTest left in the context. This body runs before the members
  // are destroyed, so the device still exists when it is closed. A zero handle means the device
  // was never opened.
  ~Bench() {
    if (ctx.main_handle != 0) BRX_Close(ctx.main_handle);
  }
  // Runs the plan's own open step, so the context holds the handle the checks under test use.
  // Every test calls this before running a check.
  void Open() {
    RunStationTest(OpenMorvaneTest, &ctx);
    ASSERT_EQ(ctx.EL, kStatusPassed) << ctx.Msg;
  }
  // Puts bytes into flash as an earlier run would have left them, then power-cycles the unit so
  // that it latches its identity from them.
  void Store(uint32_t address, const std::vector<uint8_t>& bytes) {
    // This and every other direct flash access in the file holds the device's mutex, so it cannot
    // interleave with the device serving the station.
    std::lock_guard<std::mutex> lock(k4.device().mutex());
    k4.device().flash().Program(address, bytes.data(), bytes.size());
    // Power-up comes after programming, which is why Store must run before Open: the identity the
    // check later reads is latched from these bytes.
    k4.device().PowerUp();
  }
  // Used between two runs so the device latches its identity again from whatever the first run
  // wrote to flash.
  void PowerCycle() {
    std::lock_guard<std::mutex> lock(k4.device().mutex());
    k4.device().PowerUp();
  }
  // Reads raw flash without going through the station, to check what a run left behind.
  std::vector<uint8_t> Flash(uint32_t address, size_t length) {
    std::lock_guard<std::mutex> lock(k4.device().mutex());
    std::vector<uint8_t> bytes(length);
    k4.device().flash().Read(address, bytes.data(), length);
    return bytes;
  }

  // Declared first, so it is built before the device and outlives it, which keeps the output of
  // the bench's whole life out of the log.
  console::ConsoleCapture quiet;  // progress lines stay out of the test log
  VirtualK4 k4;
  TestContext ctx;
};

// A reply made of one text line, which carries its own "\r\n".
ScriptedReply Answer(const char* line) { return ScriptedReply{{line}}; }
// The reply the server_hangs_up cases use; each check must treat it as getting no answer.
ScriptedReply Hangup() { return ScriptedReply{{}, 0, true}; }

// ---- Serial Number -----------------------------------------------------------------------

struct SerialCase {
  // The case name, which CaseName() turns into the test name.
  const char* what;
  // Fault strings for the virtual device. For example, "serial-mismatch=N" makes it report N
  // whatever its record holds.
  std::vector<std::string> faults;
  int64_t stored;  // serial record left in flash before the run, or kBlank
  uint32_t mode;
  ScriptedReply reply;  // the server's answer, should it be asked
  // True when the check must send exactly one "serial\r\n" request; false means it must send none.
  bool asks_server;
  // The exact step trace the check prints, compared in full.
  const char* console;
  int32_t el;
  // The expected ctx.Msg, compared as a whole string.
  std::string msg;
  uint64_t serial_after;  // in the context
  int64_t stored_after;   // serial record in flash afterwards, or kBlank
};

class SerialNumber : public ::testing::TestWithParam<SerialCase> {};

// Order matters. Store runs before Open so the device latches the stored record. The server is
// made after Open. The console capture is opened last, so it holds only what SerialNumberTest
// prints.
TEST_P(SerialNumber, ChecksOrAssignsTheSerial) {
  const SerialCase& c = GetParam();
  Bench bench(c.faults, c.mode);
  // Skipped for kBlank, which leaves the serial record erased as a new unit's would be.
  if (c.stored != kBlank) bench.Store(kSerialRecord, SerialRecord(c.stored));
  bench.Open();
  // Scripted with the case's single reply; Requests() later shows whether the check asked.
  ScriptedServer server({c.reply});
  // The check reaches the server only through this link; WithoutServerLinkNoSerialIsAssigned runs
  // without setting it.
  bench.ctx.server_link = &server.link;

  console::ConsoleCapture console;
  // Every table case expects a return of 0, fatal ones included. Only a failed device read
  // (FailedReadOfTheReportedSerialIsFatal) expects 1.
  EXPECT_EQ(RunStationTest(SerialNumberTest, &bench.ctx), 0);
  EXPECT_EQ(console.Text(), c.console);
  EXPECT_EQ(bench.ctx.EL, c.el);
  EXPECT_EQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.ctx.serial_number, c.serial_after);
  // The 12 bytes are read back whatever the outcome, so a case that must not write proves the
  // flash stayed erased.
  const std::vector<uint8_t> record = bench.Flash(kSerialRecord, 12);
  if (c.stored_after == kBlank) {
    EXPECT_EQ(record, std::vector<uint8_t>(12, 0xFF));
  } else {
    EXPECT_EQ(record, SerialRecord(c.stored_after));
  }
  // Checks both directions: an expected request must be sent exactly once, and a case that should
  // not ask must send nothing at all.
  EXPECT_EQ(server.Requests(),
            c.asks_server ? std::vector<std::string>{"serial\r\n"} : std::vector<std::string>{});
}

// The trace of a run that asks the server and writes the serial. A refused run shares the first
// six steps and then ends at 15. A failed write follows kAssigned but ends at 13 instead of 14.
const char kAssigned[] = "SN DB: 1 2 3 4 9 10 11 12 14";
const char kRefused[] = "SN DB: 1 2 3 4 9 10 15";

// Server replies give the serial in hex: 1EFEB912 is 520010002 and 0x1F974F90 is 530010000, so a
// 0x prefix is accepted too. Together the cases accept 520010002 through 530010000 and refuse one
// beyond either end. 520010000 is what the messages call the default serial. A stored record
// holding that default counts as unserialized, and so does a reported 4294967295 (all bits set). A
// record that disagrees with the reported serial is fatal and is left as it was.
INSTANTIATE_TEST_SUITE_P(Serialization, SerialNumber,
                         ::testing::Values(SerialCase{"new_serial",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      true,
                                                      kAssigned,
                                                      kStatusPassed,
                                                      "New Serial: 520010002",
                                                      520010002,
                                                      520010002},
                                           SerialCase{"top_of_range",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200 0x1F974F90\r\n"),
                                                      true,
                                                      kAssigned,
                                                      kStatusPassed,
                                                      "New Serial: 530010000",
                                                      530010000,
                                                      530010000},
                                           SerialCase{"record_of_default_serial_replaced",
                                                      {},
                                                      520010000,
                                                      kCal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      true,
                                                      kAssigned,
                                                      kStatusPassed,
                                                      "New Serial: 520010002",
                                                      520010002,
                                                      520010002},
                                           SerialCase{"already_serialized",
                                                      {},
                                                      520012345,
                                                      kCal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      false,
                                                      "SN DB: 1 2 3 4 6",
                                                      kStatusPassed,
                                                      "Serial Number: 520012345",
                                                      520012345,
                                                      520012345},
                                           SerialCase{"record_disagrees",
                                                      {"serial-mismatch=520012346"},
                                                      520012345,
                                                      kCal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      false,
                                                      "SN DB: 1 2 3 4 5",
                                                      kStatusFatal,
                                                      "Power cycle the K4 and try again.",
                                                      520012346,
                                                      520012345},
                                           SerialCase{
                                               "unexpected_reported_serial",
                                               {"serial-mismatch=520012345"},
                                               kBlank,
                                               kCal,
                                               Answer("200 1EFEB912\r\n"),
                                               false,
                                               "SN DB: 1 2 3 4 16",
                                               kStatusFatal,
                                               "Power cycle the K4 and try again. 2520012345",
                                               520012345,
                                               kBlank},
                                           SerialCase{"erased_reported_serial_is_serialized",
                                                      {"serial-mismatch=4294967295"},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      true,
                                                      kAssigned,
                                                      kStatusPassed,
                                                      "New Serial: 520010002",
                                                      520010002,
                                                      520010002},
                                           SerialCase{"station_without_0x40",
                                                      {},
                                                      kBlank,
                                                      kFinal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      false,
                                                      "SN DB: 1 2 3 4 7",
                                                      kStatusWarning,
                                                      "Default Serial: 520010000",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"station_without_0x10000",
                                                      {},
                                                      kBlank,
                                                      kModeAssignSerial,
                                                      Answer("200 1EFEB912\r\n"),
                                                      false,
                                                      "SN DB: 1 2 3 4 8",
                                                      kStatusFatal,
                                                      "Must Report to Serialize",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"server_serial_below_range",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200 1EFEB911\r\n"),
                                                      true,
                                                      kRefused,
                                                      kStatusFatal,
                                                      "SN System Failure: 520010001",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"server_serial_above_range",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200 1F974F91\r\n"),
                                                      true,
                                                      kRefused,
                                                      kStatusFatal,
                                                      "SN System Failure: 530010001",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"server_refuses",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Answer("500\r\n"),
                                                      true,
                                                      kRefused,
                                                      kStatusFatal,
                                                      "SN System Failure: 0",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"server_answers_no_field",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200\r\n"),
                                                      true,
                                                      kRefused,
                                                      kStatusFatal,
                                                      "SN System Failure: 0",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"server_hangs_up",
                                                      {},
                                                      kBlank,
                                                      kCal,
                                                      Hangup(),
                                                      true,
                                                      kRefused,
                                                      kStatusFatal,
                                                      "SN System Failure: 0",
                                                      520010000,
                                                      kBlank},
                                           SerialCase{"flash_write_fails",
                                                      {"exception=61830:2353"},
                                                      kBlank,
                                                      kCal,
                                                      Answer("200 1EFEB912\r\n"),
                                                      true,
                                                      "SN DB: 1 2 3 4 9 10 11 12 13",
                                                      kStatusFatal,
                                                      "Failed to write SN (2353)",
                                                      520010000,
                                                      kBlank}),
                         CaseName());

// A read fault makes the first step after open fail. The check returns 1, the trace stops after
// step 3, and serial_number keeps the 7 set beforehand, so nothing was stored in the context.
TEST(SerialNumberSteps, FailedReadOfTheReportedSerialIsFatal) {
  Bench bench({"exception=60028:2353"});
  bench.Open();
  bench.ctx.serial_number = 7;
  console::ConsoleCapture console;
  EXPECT_EQ(RunStationTest(SerialNumberTest, &bench.ctx), 1);
  EXPECT_EQ(console.Text(), "SN DB: 1 2 3");
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (2353)");
  EXPECT_EQ(bench.ctx.serial_number, 7u);
}

// With no server link the check cannot ask for a serial. It ends as a refused server would, with
// "SN System Failure: 0", and the flash stays erased.
TEST(SerialNumberSteps, WithoutServerLinkNoSerialIsAssigned) {
  Bench bench;
  bench.Open();
  EXPECT_EQ(RunStationTest(SerialNumberTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "SN System Failure: 0");
  EXPECT_EQ(bench.Flash(kSerialRecord, 12), std::vector<uint8_t>(12, 0xFF));
}

// Two runs on one device. The first assigns 520010002 and writes it, and its server goes out of
// scope with the block. After the power cycle the device reports the written serial, so the second
// run only confirms it. Its server would answer 520010003 but must not be asked. serial_number is
// reset to 0 so the expected value has to come from the device.
TEST(SerialNumberSteps, NewSerialIsConfirmedOnTheNextRun) {
  Bench bench;
  bench.Open();
  {
    ScriptedServer server({Answer("200 1EFEB912\r\n")});
    bench.ctx.server_link = &server.link;
    RunStationTest(SerialNumberTest, &bench.ctx);
    ASSERT_STREQ(bench.ctx.Msg, "New Serial: 520010002");
  }
  // Without this the device would still report the identity it latched before the write.
  bench.PowerCycle();
  ScriptedServer server({Answer("200 1EFEB913\r\n")});
  bench.ctx.server_link = &server.link;
  bench.ctx.serial_number = 0;
  console::ConsoleCapture console;
  RunStationTest(SerialNumberTest, &bench.ctx);
  EXPECT_EQ(console.Text(), "SN DB: 1 2 3 4 6");
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "Serial Number: 520010002");
  EXPECT_EQ(bench.ctx.serial_number, 520010002u);
  EXPECT_TRUE(server.Requests().empty());
}

// ---- Ethernet MAC ------------------------------------------------------------------------

struct MacCase {
  const char* what;
  std::vector<std::string> faults;
  int64_t stored;  // MAC record left in flash before the run, or kBlank
  uint32_t mode;
  // The server's answer, used only if the check asks.
  ScriptedReply reply;
  // True when exactly one "mac\r\n" request is expected, and false when none may be sent.
  bool asks_server;
  int32_t el;
  // A C string, because this table compares ctx.Msg with EXPECT_STREQ.
  const char* msg;
  uint64_t mac_after;    // in the context
  int64_t record_after;  // MAC record in flash afterwards, or kBlank
  bool programs_flash;   // a flash write was attempted
  // The expected return of EthernetMacTest; only read_fails expects 1.
  int32_t result;
};

class EthernetMac : public ::testing::TestWithParam<MacCase> {};

// The tap is attached after Open, so it records only the traffic from EthernetMacTest.
TEST_P(EthernetMac, ChecksOrAssignsTheMac) {
  const MacCase& c = GetParam();
  Bench bench(c.faults, c.mode);
  if (c.stored != kBlank) bench.Store(kMacRecord, MacRecord(c.stored));
  bench.Open();
  WireTap tap(bench.k4.device());
  ScriptedServer server({c.reply});
  bench.ctx.server_link = &server.link;

  EXPECT_EQ(RunStationTest(EthernetMacTest, &bench.ctx), c.result);
  EXPECT_EQ(bench.ctx.EL, c.el);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.ctx.mac_address, c.mac_after);
  // Read back in every case; in the kBlank cases this proves the check wrote nothing.
  const std::vector<uint8_t> record = bench.Flash(kMacRecord, 8);
  if (c.record_after == kBlank) {
    EXPECT_EQ(record, std::vector<uint8_t>(8, 0xFF));
  } else {
    EXPECT_EQ(record, MacRecord(c.record_after));
  }
  // programs_flash can be true while the record stays blank, as in flash_write_fails, where the
  // write is attempted and then fails.
  EXPECT_EQ(tap.Wrote(61830), c.programs_flash);
  EXPECT_FALSE(tap.Wrote(61820));  // the identity page is never erased for a MAC
  EXPECT_EQ(server.Requests(),
            c.asks_server ? std::vector<std::string>{"mac\r\n"} : std::vector<std::string>{});
}

// The server's usual answer, 0A5DC3002ABC, which the "written" case expects both in flash and in
// ctx.mac_address.
const ScriptedReply kNewMac = Answer("200 0A5DC3002ABC\r\n");

INSTANTIATE_TEST_SUITE_P(Serialization, EthernetMac,
                         ::testing::Values(MacCase{"assigned",
                                                   {"bad-mac=0A5DC3002001"},
                                                   kBlank,
                                                   kCal,
                                                   kNewMac,
                                                   false,
                                                   kStatusPassed,
                                                   "MAC: 0A.5D.C3.00.20.01",
                                                   0x0A5DC3002001,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"assigned_from_record",
                                                   {},
                                                   0x0A5DC3ABCDEF,
                                                   kCal,
                                                   kNewMac,
                                                   false,
                                                   kStatusPassed,
                                                   "MAC: 0A.5D.C3.AB.CD.EF",
                                                   0x0A5DC3ABCDEF,
                                                   0x0A5DC3ABCDEF,
                                                   false,
                                                   0},
                                           MacCase{"all_ff",
                                                   {"bad-mac"},
                                                   kBlank,
                                                   kCal,
                                                   kNewMac,
                                                   false,
                                                   kStatusFatal,
                                                   "MAC system failure: FF.FF.FF.FF.FF.FF",
                                                   0xFFFFFFFFFFFF,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"below_default",
                                                   {"bad-mac=0A5DC3001FFF"},
                                                   kBlank,
                                                   kCal,
                                                   kNewMac,
                                                   false,
                                                   kStatusFatal,
                                                   "MAC system failure: 0A.5D.C3.00.1F.FF",
                                                   0x0A5DC3001FFF,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"default_without_0x100",
                                                   {},
                                                   kBlank,
                                                   kFinal,
                                                   kNewMac,
                                                   false,
                                                   kStatusWarning,
                                                   "Default MAC: 0A.5D.C3.00.20.00",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"default_without_0x10000",
                                                   {},
                                                   kBlank,
                                                   kModeAssignMac,
                                                   kNewMac,
                                                   false,
                                                   kStatusFatal,
                                                   "Must Report to Update MAC",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"written",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   kNewMac,
                                                   true,
                                                   kStatusPassed,
                                                   "MAC Written: 0A.5D.C3.00.2A.BC",
                                                   0x0A5DC3002ABC,
                                                   0x0A5DC3002ABC,
                                                   true,
                                                   0},
                                           MacCase{"server_refuses",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Answer("404\r\n"),
                                                   true,
                                                   kStatusFatal,
                                                   "Failed to get MAC from PVSX",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"server_answers_no_field",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Answer("200\r\n"),
                                                   true,
                                                   kStatusFatal,
                                                   "Failed to get MAC from PVSX",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"server_hangs_up",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Hangup(),
                                                   true,
                                                   kStatusFatal,
                                                   "Failed to get MAC from PVSX",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"server_mac_all_ff",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Answer("200 FFFFFFFFFFFF\r\n"),
                                                   true,
                                                   kStatusFatal,
                                                   "Invalid MAC from PVSX: FF.FF.FF.FF.FF.FF",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"server_mac_is_default",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Answer("200 0A5DC3002000\r\n"),
                                                   true,
                                                   kStatusFatal,
                                                   "Invalid MAC from PVSX: 0A.5D.C3.00.20.00",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"server_mac_below_default",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Answer("200 1\r\n"),
                                                   true,
                                                   kStatusFatal,
                                                   "Invalid MAC from PVSX: 00.00.00.00.00.01",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"server_mac_wider_than_48_bits",
                                                   {},
                                                   kBlank,
                                                   kCal,
                                                   Answer("200 10A5DC3002ABC\r\n"),
                                                   true,
                                                   kStatusFatal,
                                                   "Invalid MAC from PVSX: 00010A5DC3002ABC",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   false,
                                                   0},
                                           MacCase{"flash_write_fails",
                                                   {"exception=61830:2353"},
                                                   kBlank,
                                                   kCal,
                                                   kNewMac,
                                                   true,
                                                   kStatusFatal,
                                                   "Write Failed: 0A.5D.C3.00.2A.BC",
                                                   0x0A5DC3002000,
                                                   kBlank,
                                                   true,
                                                   0},
                                           MacCase{"read_fails",
                                                   {"exception=60020:2353"},
                                                   kBlank,
                                                   kCal,
                                                   kNewMac,
                                                   false,
                                                   kStatusFatal,
                                                   "Comm Error: (2353)",
                                                   0,
                                                   kBlank,
                                                   false,
                                                   1}),
                         CaseName());

// Once a MAC has been written and the device power-cycled, the device reports it. The second run
// therefore passes with "MAC:" rather than "MAC Written:" and never asks its server.
TEST(EthernetMacSteps, WrittenMacIsTheDevicesAfterPowerCycle) {
  Bench bench;
  bench.Open();
  {
    ScriptedServer server({kNewMac});
    bench.ctx.server_link = &server.link;
    RunStationTest(EthernetMacTest, &bench.ctx);
    ASSERT_STREQ(bench.ctx.Msg, "MAC Written: 0A.5D.C3.00.2A.BC");
  }
  // Makes the device latch the MAC just written.
  bench.PowerCycle();
  ScriptedServer server({kNewMac});
  bench.ctx.server_link = &server.link;
  RunStationTest(EthernetMacTest, &bench.ctx);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "MAC: 0A.5D.C3.00.2A.BC");
  EXPECT_TRUE(server.Requests().empty());
}

// ---- Save Manufacturing Info -------------------------------------------------------------

// 2026-12-06 20:52:17 UTC; opening the device takes 5 s, so the record says 20:52:22.
constexpr int64_t kRunStartMs = 1'796'590'337'000;

// The exact console output and flash text of a first save on this bench. The time line ends in
// "\n" alone while the others end in "\r\n", and the comparison keeps that difference. The jig
// lines match the values ManufacturingBench::Open sets.
const char kExpectedRecord[] =
    "K4 Manufacturing Info:\r\n"
    "  Time of test (UTC): Sun Dec  6 20:52:22 2026\n"
    "  BRX Version: 2.0100\r\n"
    "  ProvarK4 Version: 1.2100\r\n"
    "  Jig type: 6\r\n"
    "  Jig code: 1234\r\n"
    "  Firmware Version: 1.0218\r\n"
    "  Bootstrap Version: 0.9500\r\n";

// Unlike Bench, this bench pins the virtual clock and checks a 1024-byte record instead of
// identity records.
struct ManufacturingBench {
  // The clock is set before the device is built, which is why k4 is a unique_ptr created in the
  // body: a plain member would be constructed before UseVirtual ran.
  ManufacturingBench(std::vector<std::string> faults = {}) {
    clock::UseVirtual(kRunStartMs);
    VirtualK4::Options options;
    options.faults = std::move(faults);
    options.virtual_time = false;  // keep the start chosen above
    k4 = std::make_unique<VirtualK4>(options);
    ctx.station_mode = kCal;
  }
  // Runs before the members are destroyed, so *k4 still exists when the handle is closed.
  ~ManufacturingBench() {
    if (ctx.main_handle != 0) BRX_Close(ctx.main_handle);
  }
  // Opens the device and runs FirmwareVersionTest before any save, then sets the jig fields the
  // record reports. Each step must pass, or the expected record cannot match.
  void Open() {
    RunStationTest(OpenMorvaneTest, &ctx);
    ASSERT_EQ(ctx.EL, kStatusPassed) << ctx.Msg;
    RunStationTest(FirmwareVersionTest, &ctx);
    ASSERT_EQ(ctx.EL, kStatusPassed) << ctx.Msg;
    ctx.jig_type = 6;
    ctx.jig_code = 1234;
  }
  // Writes only the text's bytes, leaving the rest of the 1024-byte area erased. Unlike
  // Bench::Store, it does not power-cycle the device.
  void Store(const std::string& text) {
    std::lock_guard<std::mutex> lock(k4->device().mutex());
    k4->device().flash().Program(kManufacturingRecord,
                                 reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // Reads the whole 1024-byte area, so every byte the station wrote or left alone is compared.
  std::vector<uint8_t> Record() {
    std::lock_guard<std::mutex> lock(k4->device().mutex());
    std::vector<uint8_t> bytes(1024);
    k4->device().flash().Read(kManufacturingRecord, bytes.data(), bytes.size());
    return bytes;
  }

  console::ConsoleCapture quiet;  // the printed record stays out of the test log
  std::unique_ptr<VirtualK4> k4;
  TestContext ctx;
};

// The station's record fills all 1024 bytes (text, then zeros); one stored by other means
// leaves the rest erased.
std::vector<uint8_t> RecordBytes(const std::string& text, uint8_t fill = 0) {
  // For example, "K4 Manufacturi" with fill 0xFF gives 14 text bytes followed by 1010 bytes of
  // 0xFF.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.resize(1024, fill);
  return bytes;
}

// The first run writes and prints the record. The second runs an hour later with jig_code changed
// to 99, so any rewrite would show up as different bytes; it must instead find the record already
// present.
TEST(SaveManufacturingInfo, WritesTheRecordOnce) {
  ManufacturingBench bench;
  bench.Open();
  {
    console::ConsoleCapture console;
    // The inner capture is scoped to this first run only, so its text is exactly the printed
    // record.
    EXPECT_EQ(RunStationTest(SaveManufacturingInfoTest, &bench.ctx), 0);
    EXPECT_EQ(bench.ctx.EL, kStatusPassed);
    EXPECT_STREQ(bench.ctx.Msg, "Data written");
    EXPECT_EQ(console.Text(), kExpectedRecord);
  }
  // After the run the area holds the record text and then zeros up to 1024 bytes.
  EXPECT_EQ(bench.Record(), RecordBytes(kExpectedRecord));

  // A later run (another time, other versions) leaves it alone.
  clock::AdvanceVirtualMs(3'600'000);
  bench.ctx.jig_code = 99;
  // The tap covers only the second run, so any write attempt is caught, even one that would leave
  // the same bytes.
  WireTap tap(bench.k4->device());
  RunStationTest(SaveManufacturingInfoTest, &bench.ctx);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "Already written");
  EXPECT_EQ(bench.Record(), RecordBytes(kExpectedRecord));
  EXPECT_FALSE(tap.Wrote(61830));
}

// Whether a record counts as written rests on its first 14 characters, "K4 Manufacturi", compared
// case-sensitively. A longer text counts, and so do exactly those 14 characters. "K4 Manufacturer"
// differs at character 14 ('e' against 'i'), and "k4" differs at the first.
TEST(SaveManufacturingInfo, OnlyTheFirst14CharactersTell) {
  struct Case {
    const char* stored;
    const char* msg;
    bool rewritten;
  } cases[] = {
      {"K4 Manufacturing Record of another kind\r\n", "Already written", false},
      {"K4 Manufacturi", "Already written", false},
      {"K4 Manufacturer Info:\r\n", "Data written", true},
      {"k4 Manufacturing Info:\r\n", "Data written", true},
  };
  // Each case builds a new bench, so the clock, the device and its flash all start afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ManufacturingBench bench;
    // Stored before Open, where a record from an earlier run would already be.
    bench.Store(c.stored);
    bench.Open();
    RunStationTest(SaveManufacturingInfoTest, &bench.ctx);
    EXPECT_EQ(bench.ctx.EL, kStatusPassed);
    EXPECT_STREQ(bench.ctx.Msg, c.msg);
    // A rewritten record is in the station's zero-filled form; one left alone keeps the stored
    // text with the rest still erased to 0xFF.
    EXPECT_EQ(bench.Record(),
              c.rewritten ? RecordBytes(kExpectedRecord) : RecordBytes(c.stored, 0xFF));
  }
}

// The first read that covers 61812 fails with error 2353. The check must treat the unreadable
// record as absent and write a fresh one.
TEST(SaveManufacturingInfo, FailedReadCountsAsNotYetWritten) {
  ManufacturingBench bench;
  bench.Open();
  WireTap tap(bench.k4->device());
  bool failed_once = false;
  tap.FailWhen(
      [&failed_once](const WireTap::Block& b) {
        // Writes and blocks that don't cover 61812 pass. After the first failure nothing else
        // fails, so any later read succeeds.
        if (failed_once || b.write || !b.Covers(61812)) return false;
        failed_once = true;
        return true;
      },
      2353);
  RunStationTest(SaveManufacturingInfoTest, &bench.ctx);
  // Confirms that the injected failure actually fired, so the pass below is not from a run that
  // never met it.
  EXPECT_TRUE(failed_once);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_STREQ(bench.ctx.Msg, "Data written");
  EXPECT_EQ(bench.Record(), RecordBytes(kExpectedRecord));
}

// The fault makes the flash write fail with 2353. The check reports a fatal "Write Failed" without
// the code, and the whole area stays erased.
TEST(SaveManufacturingInfo, FailedWriteIsFatal) {
  ManufacturingBench bench({"exception=61830:2353"});
  bench.Open();
  RunStationTest(SaveManufacturingInfoTest, &bench.ctx);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Write Failed");
  EXPECT_EQ(bench.Record(), std::vector<uint8_t>(1024, 0xFF));
}

}  // namespace
}  // namespace provar
