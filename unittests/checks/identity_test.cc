// Identity and version tests against the virtual K4 in virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/morvanem/brx.h"
#include "platform/morvanem/in_memory.h"
#include "platform/os/clock.h"
#include "src/checks/test_functions.h"
#include "unittests/checks/station_test_support.h"
#include "unittests/checks/wire_tap.h"
#include "unittests/support/virtual_k4.h"

namespace provar {
namespace {

using k4::Model;
using k4::testing::FeedbackFrame;
using k4::testing::VirtualK4;
using testing::CaseName;
using testing::PrintTo;
using testing::ReadOf;
using testing::RunStationTest;
using testing::WireTap;
using testing::WriteOf;

constexpr uint32_t kFinal = kFinalStationMode;
constexpr uint32_t kCal = kCalStationMode;

// One virtual device and the station's context for it.
struct Bench {
  // Builds the virtual device with the given model and fault strings and sets the station mode. No
  // connection is opened here: `main_handle` stays 0 until `Open` or a station test sets it. The
  // defaults are a Pro device, no faults and cal mode.
  explicit Bench(Model model = Model::kK4Pro, std::vector<std::string> faults = {},
                 uint32_t mode = kCal)
      : k4(model, std::move(faults)) {
    ctx.station_mode = mode;
  }
  // A handle of 0 means nothing was opened. The check lets a Bench whose open failed, or never
  // ran, end without calling BRX_Close.
  ~Bench() {
    if (ctx.main_handle != 0) BRX_Close(ctx.main_handle);
  }
  // "Open Morvane" as the plan runs it first; the other tests need its handle and Pro flag.
  void Open() {
    // ASSERT_EQ inside a void helper only returns from this helper. The calling test keeps running
    // after a failed open, so later expectations in that test may fail as a result.
    RunStationTest(OpenMorvaneTest, &ctx);
    ASSERT_EQ(ctx.EL, kStatusPassed) << ctx.Msg;
  }
  // Reads 20 registers from 60500 straight through the virtual device, bypassing the station. At
  // two bytes per register that gives the same 40 bytes that `NameBytes` produces.
  std::vector<uint8_t> Name() { return k4.Send(FeedbackFrame().Read(60500, 20)).data; }

  VirtualK4 k4;
  TestContext ctx;
};

// Output longer than the 127 characters the buffer holds is cut off by snprintf rather than
// overflowing.
std::string Formatted(const char* format, double value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

TEST(ProvarK4Version, ShowsModuleAndLibraryVersions) {
  // Needs no Bench. The version test reports only fixed and library version numbers, without
  // touching a device.
  TestContext ctx;
  EXPECT_EQ(RunStationTest(ProvarK4VersionTest, &ctx), 0);
  EXPECT_EQ(ctx.EL, kStatusPassed);
  // The expected text is built with the same "%0.04f" format, so the library number always shows
  // four decimals.
  EXPECT_EQ(ctx.Msg, Formatted("ProvarK4 1.21, BRX %0.04f", BRX_LIBRARY_VERSION_NUMBER));
}

// ---- Open Morvane ------------------------------------------------------------------------

struct OpenCase {
  const char* what;
  Model model;
  std::vector<std::string> faults;
  // `el` is the expected status, `pro` the expected `is_pro` flag and `result` the expected return
  // value of the station test.
  int32_t el;
  const char* msg;
  bool pro;
  int32_t result;
};

class OpenMorvane : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenMorvane, IdentifiesTheDevice) {
  const OpenCase& c = GetParam();
  Bench bench(c.model, c.faults);
  // Starting from the opposite of the expected value means a station test that never writes
  // `is_pro` cannot pass by accident.
  bench.ctx.is_pro = !c.pro;  // the test must set the flag either way
  EXPECT_EQ(RunStationTest(OpenMorvaneTest, &bench.ctx), c.result);
  EXPECT_EQ(bench.ctx.EL, c.el);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.ctx.is_pro, c.pro);
  // Holds for the fatal cases too: a device was found and its handle stays open even when the
  // identity is refused, and the Bench destructor closes it.
  EXPECT_NE(bench.ctx.main_handle, 0);
  EXPECT_EQ(bench.ctx.handle_copy, bench.ctx.main_handle);
}

// The tolerance lies between these cases: a product ID of 4.000005 counts as the Pro, while
// 4.00002 is refused. A failed preparation write at 4990 still passes, but a failed identity read
// at 60010 is fatal and returns 1.
INSTANTIATE_TEST_SUITE_P(
    Identity, OpenMorvane,
    ::testing::Values(
        OpenCase{"pro", Model::kK4Pro, {}, kStatusPassed, "Morvane K4-Pro Found", true, 0},
        OpenCase{"plain", Model::kK4, {}, kStatusPassed, "Morvane K4 Found", false, 0},
        OpenCase{"id_4_00002",
                 Model::kK4Pro,
                 {"wrong-product-id=4.00002"},
                 kStatusFatal,
                 "Can not process HW ID: 4,",
                 false,
                 1},
        OpenCase{"id_3",
                 Model::kK4,
                 {"wrong-product-id=3"},
                 kStatusFatal,
                 "Can not process HW ID: 3,",
                 false,
                 1},
        OpenCase{"id_within_tolerance",
                 Model::kK4Pro,
                 {"wrong-product-id=4.000005"},
                 kStatusPassed,
                 "Morvane K4-Pro Found",
                 true,
                 0},
        OpenCase{"preparation_write_fails",
                 Model::kK4Pro,
                 {"exception=4990:2353"},
                 kStatusPassed,
                 "Morvane K4-Pro Found",
                 true,
                 0},
        OpenCase{"identity_read_fails",
                 Model::kK4Pro,
                 {"exception=60010:2353"},
                 kStatusFatal,
                 "Comm Error: (2353)",
                 false,
                 1}),
    CaseName());

TEST(OpenMorvaneSteps, PreparesTheDeviceInOrderAroundTheFivesecondPause) {
  for (uint32_t mode : {kCal, kFinal}) {
    SCOPED_TRACE(mode);
    Bench bench(Model::kK4Pro, {}, mode);
    WireTap tap(bench.k4.device());
    bench.Open();

    // Reads are interleaved with the writes on the wire, so only the writes are kept for the
    // ordered comparison.
    std::vector<WireTap::Block> writes;
    for (const WireTap::Block& b : tap.blocks()) {
      if (b.write) writes.push_back(b);
    }
    struct Expected {
      uint16_t address;
      std::vector<uint8_t> data;
    };
    // The five preparation writes, in order, with their exact register bytes. The jig-only write
    // at 30014 comes after them.
    std::vector<Expected> expected = {
        {4990, {0, 0, 0, 0}}, {48005, {0, 1}}, {48003, {0, 1}}, {48004, {0, 0}}, {43990, {0, 1}}};
    // Only the jig station quiets the self-test source.
    if (mode & kModeJig) expected.push_back({30014, {0, 0, 0, 0}});
    // ASSERT rather than EXPECT, so that the indexing below, including `writes[4]`, never runs
    // past the end.
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(writes[i].address, expected[i].address) << i;
      EXPECT_EQ(writes[i].data, expected[i].data) << i;
    }
    // The five-second pause falls between the fourth write (48004) and the fifth (43990). Virtual
    // time makes the gap exactly 5000 ms.
    EXPECT_EQ(writes[4].at_ms - writes[3].at_ms, 5000);
    // The identity comes last, in one request.
    const WireTap::Block& last = tap.blocks().back();
    // The final block on the wire must be the read at 60010, and a read from 60000 must also have
    // been seen.
    EXPECT_FALSE(last.write);
    EXPECT_EQ(last.address, 60010);
    EXPECT_TRUE(tap.ReadFrom(60000));
  }
}

TEST(OpenMorvaneSteps, NoDeviceIsFatal) {
  // There is no Bench here. With the virtual clock on and every in-memory device detached, the
  // open finds nothing to connect to.
  clock::UseVirtual();
  morvanem::DetachAllInMemoryDevices();
  TestContext ctx;
  // Preset to true so the test proves the station clears the Pro flag even when no device is
  // found.
  ctx.is_pro = true;
  EXPECT_EQ(RunStationTest(OpenMorvaneTest, &ctx), 1);
  EXPECT_EQ(ctx.EL, kStatusFatal);
  EXPECT_EQ(ctx.Msg, "No Morvanes found (" + std::to_string(BRX_NO_DEVICE_FOUND) + ")");
  EXPECT_FALSE(ctx.is_pro);
  EXPECT_EQ(ctx.main_handle, 0);
}

TEST(OpenMorvaneSteps, ProductIdThatIsNoNumberIsRefused) {
  Bench bench;
  WireTap tap(bench.k4.device());
  // Tapped before Open, so the identity read itself answers the NaN. The expected message shows
  // the ID printed as "nan".
  tap.OverrideRead(60000, {0x7FC0, 0x0000});  // a quiet NaN
  EXPECT_EQ(RunStationTest(OpenMorvaneTest, &bench.ctx), 1);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  EXPECT_STREQ(bench.ctx.Msg, "Can not process HW ID: nan,");
  EXPECT_FALSE(bench.ctx.is_pro);
}

// ---- Firmware Version --------------------------------------------------------------------

struct FirmwareCase {
  const char* what;
  std::vector<std::string> faults;
  const char* msg;
  // The final-station and cal levels differ only in the cases whose message names a required
  // version.
  int32_t el_final;  // provar-final warns where provar-cal stops
  int32_t el_cal;
  float fw;  // stored in the context when the read succeeded
  float bs;
};

class FirmwareVersion : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareVersion, JudgesVersionsOnBothStations) {
  const FirmwareCase& c = GetParam();
  for (uint32_t mode : {kFinal, kCal}) {
    SCOPED_TRACE(mode == kCal ? "provar-cal" : "provar-final");
    // Each mode gets a fresh Bench, so the faults and the stored versions of one run cannot leak
    // into the other.
    Bench bench(Model::kK4Pro, c.faults, mode);
    bench.Open();
    const int32_t result = RunStationTest(FirmwareVersionTest, &bench.ctx);
    EXPECT_STREQ(bench.ctx.Msg, c.msg);
    EXPECT_EQ(bench.ctx.EL, mode == kCal ? c.el_cal : c.el_final);
    // The expected float is widened to double. For example, 1.0218f is not exactly 1.0218, so the
    // context must hold the single-precision value converted, not a decimal parsed as a double.
    EXPECT_EQ(bench.ctx.firmware_version, static_cast<double>(c.fw));
    EXPECT_EQ(bench.ctx.bootstrap_version, static_cast<double>(c.bs));
    EXPECT_EQ(result, c.fw == 0.0f ? 1 : 0);
  }
}

// With chip 66 a bootstrap of 0.9409 only warns about "BS 0.9500 Required", but 0.9400 is fatal.
// With chip 74, 0.9401 passes and 0.9402 is fatal. When both the firmware and the bootstrap are
// old, only the firmware rule is reported.
INSTANTIATE_TEST_SUITE_P(
    Identity, FirmwareVersion,
    ::testing::Values(
        FirmwareCase{"current", {}, "FW 1.0218, BS 0.9500, FC 66", 2, 2, 1.0218f, 0.95f},
        FirmwareCase{"old_fw",
                     {"old-fw=1.0210"},
                     "FW 1.0210, BS 0.9500, FC 66, FW 1.0218 Required",
                     3,
                     5,
                     1.0210f,
                     0.95f},
        FirmwareCase{"fc74_bs_too_new",
                     {"flash-chip=74", "wrong-bs=0.9402"},
                     "Wrong BS: 0.9402, Chip: 74",
                     5,
                     5,
                     1.0218f,
                     0.9402f},
        FirmwareCase{"fc74_bs_at_limit",
                     {"flash-chip=74", "wrong-bs=0.9401"},
                     "FW 1.0218, BS 0.9401, FC 74",
                     2,
                     2,
                     1.0218f,
                     0.9401f},
        FirmwareCase{"fc66_bs_below_required",
                     {"wrong-bs=0.9420"},
                     "FW 1.0218, BS 0.9420, FC 66, BS 0.9500 Required",
                     3,
                     5,
                     1.0218f,
                     0.942f},
        FirmwareCase{"fc66_bs_at_limit",
                     {"wrong-bs=0.9409"},
                     "FW 1.0218, BS 0.9409, FC 66, BS 0.9500 Required",
                     3,
                     5,
                     1.0218f,
                     0.9409f},
        FirmwareCase{"fc66_bs_too_old",
                     {"wrong-bs=0.9400"},
                     "Wrong BS: 0.9400, Chip: 66",
                     5,
                     5,
                     1.0218f,
                     0.94f},
        FirmwareCase{"fw_rule_before_bs_rule",
                     {"old-fw=1.0210", "wrong-bs=0.9420"},
                     "FW 1.0210, BS 0.9420, FC 66, FW 1.0218 Required",
                     3,
                     5,
                     1.021f,
                     0.942f},
        FirmwareCase{
            "unknown_chip", {"flash-chip=70"}, "Unknown flash chip: 70", 5, 5, 1.0218f, 0.95f},
        FirmwareCase{"read_fails", {"exception=60004:2353"}, "Comm Error: (2353)", 5, 5, 0, 0}),
    CaseName());

TEST(FirmwareVersionNumbers, VersionsThatAreNoNumberFail) {
  struct Case {
    uint16_t address;
    const char* msg;
    int32_t el_final;
  } cases[] = {
      {60004, "FW nan, BS 0.9500, FC 66, FW 1.0218 Required", kStatusWarning},
      {60006, "Wrong BS: nan, Chip: 66", kStatusFatal},
  };
  for (const Case& c : cases) {
    Bench bench(Model::kK4Pro, {}, kFinal);
    bench.Open();
    // The tap is attached after Open, so only the firmware test's reads see the NaN. A NaN
    // firmware version warns as too old, while a NaN bootstrap is fatal as a wrong version.
    WireTap tap(bench.k4.device());
    tap.OverrideRead(c.address, {0x7FC0, 0x0000});
    RunStationTest(FirmwareVersionTest, &bench.ctx);
    EXPECT_STREQ(bench.ctx.Msg, c.msg);
    EXPECT_EQ(bench.ctx.EL, c.el_final);
  }
}

// ---- Hardware and Recovery Version -------------------------------------------------------

struct VersionCase {
  const char* what;
  std::vector<std::string> faults;
  const char* msg;
  int32_t el;
  int32_t result;
};

// Runs one of the version tests on an opened device of `model`.
void CheckVersionCase(TestFunction test, Model model, const VersionCase& c) {
  Bench bench(model, c.faults);
  bench.Open();
  EXPECT_EQ(RunStationTest(test, &bench.ctx), c.result);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.ctx.EL, c.el);
}

class HardwareVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HardwareVersion, ShowsTheVersionOrTheFailedRead) {
  CheckVersionCase(HardwareVersionTest, Model::kK4Pro, GetParam());
}

// A configured hardware version of 1.5 is shown with two decimals, as "HW 1.50".
INSTANTIATE_TEST_SUITE_P(
    Identity, HardwareVersion,
    ::testing::Values(
        VersionCase{"profile", {}, "HW 1.30", kStatusPassed, 0},
        VersionCase{"other", {"hw-version=1.5"}, "HW 1.50", kStatusPassed, 0},
        VersionCase{"read_fails", {"exception=60002:2353"}, "Comm Error: (2353)", kStatusFatal, 1}),
    CaseName());

class RecoveryVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(RecoveryVersion, RequiresAtLeast0_6606) {
  CheckVersionCase(RecoveryVersionTest, Model::kK4, GetParam());
}

// 0.6606 itself passes and 0.6605 is fatal. A version that is too low still returns 0, because
// only the failed read returns 1.
INSTANTIATE_TEST_SUITE_P(
    Identity, RecoveryVersion,
    ::testing::Values(
        VersionCase{"fresh", {}, "0.6700", kStatusPassed, 0},
        VersionCase{"at_limit", {"recovery-version=0.6606"}, "0.6606", kStatusPassed, 0},
        VersionCase{
            "below", {"recovery-version=0.6605"}, "0.6605, 0.6606 Required", kStatusFatal, 0},
        VersionCase{"read_fails", {"exception=61812:2353"}, "Comm Error: (2353)", kStatusFatal, 1}),
    CaseName());

TEST(RecoveryVersionInfo, ErasedInfoPageIsNoRecoveryImage) {
  Bench bench;
  {
    // The device lock is held only for the erase and is released before Open talks to the device.
    std::lock_guard<std::mutex> lock(bench.k4.device().mutex());
    bench.k4.device().flash().ErasePage(0x382000);
  }
  bench.Open();
  RunStationTest(RecoveryVersionTest, &bench.ctx);
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  // With the info page erased, the recovery version is read as NaN, and it fails against the
  // 0.6606 minimum.
  EXPECT_TRUE(std::string(bench.ctx.Msg).ends_with("nan, 0.6606 Required")) << bench.ctx.Msg;
}

// ---- Check SD Card -----------------------------------------------------------------------

struct SdCase {
  const char* what;
  Model model;
  std::vector<std::string> faults;
  const char* msg;
  int32_t el;
};

class CheckSdCard : public ::testing::TestWithParam<SdCase> {};

TEST_P(CheckSdCard, ChecksTheProsCard) {
  const SdCase& c = GetParam();
  Bench bench(c.model, c.faults);
  bench.Open();
  // Returns 0 even when the card is not mounted. The verdict is carried by EL, and only the failed
  // read below returns 1.
  EXPECT_EQ(RunStationTest(CheckSdCardTest, &bench.ctx), 0);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.ctx.EL, c.el);
}

INSTANTIATE_TEST_SUITE_P(
    Identity, CheckSdCard,
    ::testing::Values(
        SdCase{"mounted", Model::kK4Pro, {}, "SD Card Mounted.", kStatusPassed},
        SdCase{
            "not_mounted", Model::kK4Pro, {"no-sd"}, "SD Card could not be mounted.", kStatusFatal},
        SdCase{"not_pro", Model::kK4, {}, "Pro-Only, Skipping.", kStatusPassed}),
    CaseName());

TEST(CheckSdCardRead, FailedReadIsFatal) {
  Bench bench;
  bench.Open();
  WireTap tap(bench.k4.device());
  // Failing reads of 60010 only after Open means the identity read during Open is unaffected. The
  // expected text spells its error differently from the other "Comm Error: (2353)" messages.
  tap.FailWhen(ReadOf(60010), 2353);
  EXPECT_EQ(RunStationTest(CheckSdCardTest, &bench.ctx), 1);
  EXPECT_STREQ(bench.ctx.Msg, "Comm error:  2353");
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
}

// ---- Startup DAQ Settings ----------------------------------------------------------------

struct StartupCase {
  const char* what;
  std::vector<std::string> faults;
  uint32_t mode;
  const char* msg;
  int32_t el;
  uint32_t state_after;  // register 49000 afterwards
};

class StartupDaqSettings : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupDaqSettings, RestoresFactorySettingsWhereAllowed) {
  const StartupCase& c = GetParam();
  Bench bench(Model::kK4Pro, c.faults, c.mode);
  bench.Open();
  RunStationTest(StartupDaqSettingsTest, &bench.ctx);
  EXPECT_STREQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(bench.ctx.EL, c.el);
  // 99 is neither of the expected states, so a read that left `state` untouched could not match.
  uint32_t state = 99;
  ASSERT_TRUE(bench.k4.ReadU32(49000, &state));
  EXPECT_EQ(state, c.state_after);
}

// On the cal station non-factory settings are restored and 49000 ends at 1. On the final station
// they are only reported as a warning and 49000 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Identity, StartupDaqSettings,
    ::testing::Values(
        StartupCase{"factory", {}, kCal, "Factory settings detected", kStatusPassed, 1},
        StartupCase{"restored_with_0x20",
                    {"non-factory"},
                    kCal,
                    "Changed to factory settings",
                    kStatusPassed,
                    1},
        StartupCase{"left_without_0x20",
                    {"non-factory"},
                    kFinal,
                    "non-Factory settings detected",
                    kStatusWarning,
                    0}),
    CaseName());

TEST(StartupDaqSettingsRead, FailedReadIsFatal) {
  // The read of 49000 fails before the non-factory state could be judged, so the result is fatal
  // and returns 1.
  Bench bench(Model::kK4Pro, {"exception=49000:2353", "non-factory"});
  bench.Open();
  EXPECT_EQ(RunStationTest(StartupDaqSettingsTest, &bench.ctx), 1);
  EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (2353)");
  EXPECT_EQ(bench.ctx.EL, kStatusFatal);
}

// ---- Device Name -------------------------------------------------------------------------

struct NameCase {
  const char* what;
  std::string stored;  // empty: the blank name of a fresh device (0xFF bytes)
  uint64_t serial;
  std::string msg;
  bool rewritten;
};

std::vector<uint8_t> NameBytes(const std::string& name) {
  // Pads with zeros, or cuts the name to 40 bytes. For example, "My_K4_4567" becomes 10 text bytes
  // followed by 30 zeros.
  std::vector<uint8_t> bytes(name.begin(), name.end());
  bytes.resize(40, 0);
  return bytes;
}

class DeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceName, KeepsAMatchingNameAndRewritesOthers) {
  const NameCase& c = GetParam();
  Bench bench;
  // An empty `stored` writes nothing, leaving the device's blank name. Otherwise the name is
  // written directly, before the station opens the device.
  if (!c.stored.empty()) {
    ASSERT_TRUE(bench.k4.Send(FeedbackFrame().WriteBytes(60500, NameBytes(c.stored))).ok());
  }
  // A snapshot taken before the station runs, for the cases where the name must stay untouched.
  const std::vector<uint8_t> before = bench.Name();
  bench.Open();
  bench.ctx.serial_number = c.serial;
  // The tap is attached after the setup writes, so `Wrote(60500)` sees only writes made by the
  // name test.
  WireTap tap(bench.k4.device());

  EXPECT_EQ(RunStationTest(DeviceNameTest, &bench.ctx), 0);
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  EXPECT_EQ(bench.ctx.Msg, c.msg);
  EXPECT_EQ(tap.Wrote(60500), c.rewritten);
  if (c.rewritten) {
    // `substr(6)` drops the 6-character "Name: " prefix, leaving the name that must now be stored.
    EXPECT_EQ(bench.Name(), NameBytes(c.msg.substr(6)));
  } else {
    EXPECT_EQ(bench.Name(), before);
  }
}

// The new name is "My_K4_" plus the serial's last four digits, zero-padded: 1234567 gives 4567,
// 520010002 gives 0002 and 0 gives 0000. A name starting with byte 0 or 0xFF counts as blank. Any
// other name is kept, including one that fills all 40 bytes with no terminator.
INSTANTIATE_TEST_SUITE_P(
    Identity, DeviceName,
    ::testing::Values(
        NameCase{"matching", "My_K4_4567", 1234567, "Name: My_K4_4567", false},
        NameCase{"blank", "", 1234567, "Name: My_K4_4567", true},
        NameCase{"first_byte_0", std::string("\0y_K4_4567", 10), 1234567, "Name: My_K4_4567", true},
        NameCase{"first_byte_255", "\xFFy_K4_4567", 1234567, "Name: My_K4_4567", true},
        NameCase{"other_digits", "My_K4_0001", 520010002, "Name: My_K4_0002", true},
        NameCase{"any_prefix", "Bench 4567", 1234567, "Name: Bench 4567", false},
        NameCase{"no_serial_yet", "", 0, "Name: My_K4_0000", true},
        NameCase{"unterminated", "My_K4_4567" + std::string(30, 'x'), 1234567,
                 "Name: My_K4_4567" + std::string(30, 'x'), false}),
    CaseName());

TEST(DeviceNameFailures, FailedReadOrWriteIsFatal) {
  {
    // The fault breaks the read of 60500, so the test fails before any rewrite is attempted.
    Bench bench(Model::kK4Pro, {"exception=60500:2353"});
    bench.Open();
    EXPECT_EQ(RunStationTest(DeviceNameTest, &bench.ctx), 1);
    EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (2353)");
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  }
  {
    // The default Bench has a blank name, so the read succeeds, a rewrite is attempted and the
    // failed write is fatal.
    Bench bench;
    bench.Open();
    WireTap tap(bench.k4.device());
    tap.FailWhen(WriteOf(60500), 2353);
    EXPECT_EQ(RunStationTest(DeviceNameTest, &bench.ctx), 1);
    EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (2353)");
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  }
}

// ---- System Time -------------------------------------------------------------------------

TEST(SystemTime, NonProHasNoClockToCheck) {
  Bench bench(Model::kK4);
  bench.Open();
  WireTap tap(bench.k4.device());
  EXPECT_EQ(RunStationTest(SystemTimeTest, &bench.ctx), 0);
  EXPECT_STREQ(bench.ctx.Msg, "RTC not present; Pro only");
  EXPECT_EQ(bench.ctx.EL, kStatusPassed);
  // A device without a clock gets no write to its time register 61504.
  EXPECT_FALSE(tap.Wrote(61504));
}

TEST(SystemTime, ShowsTheDeltaAndSetsTheClockWith0x1000) {
  for (uint32_t mode : {kFinal, kCal}) {
    SCOPED_TRACE(mode);
    Bench bench(Model::kK4Pro, {}, mode);
    bench.Open();
    const int64_t now = clock::NowSeconds();
    // The device clock is written before the tap is attached, so the tap sees only the station's
    // writes.
    ASSERT_TRUE(bench.k4.WriteU32(61504, static_cast<uint32_t>(now - 100)));  // 100 s behind
    WireTap tap(bench.k4.device());

    EXPECT_EQ(RunStationTest(SystemTimeTest, &bench.ctx), 0);
    EXPECT_EQ(bench.ctx.EL, kStatusPassed);
    uint32_t device_time = 0;
    ASSERT_TRUE(bench.k4.ReadU32(61500, &device_time));
    // The station sets the clock only in a mode with `kModeSetSystemTime`. Otherwise it reports
    // the device time and the delta without writing.
    if (mode & kModeSetSystemTime) {
      EXPECT_EQ(bench.ctx.Msg, "delta: -100 . Set to: " + std::to_string(now + 2));
      const std::vector<WireTap::Block> sets = tap.WritesTo(61504);
      ASSERT_EQ(sets.size(), 1u);
      // The clock is set to the station's time when the write happens. The final read-back comes
      // 2000 ms later, which is why the message and the device both show now + 2.
      EXPECT_EQ(sets[0].U32(), static_cast<uint32_t>(now));
      EXPECT_EQ(tap.blocks().back().at_ms - sets[0].at_ms, 2000);
      EXPECT_EQ(device_time, static_cast<uint32_t>(now + 2));
    } else {
      EXPECT_EQ(bench.ctx.Msg, "K4: " + std::to_string(now - 100) + ", delta: -100");
      EXPECT_FALSE(tap.Wrote(61504));
      EXPECT_EQ(device_time, static_cast<uint32_t>(now - 100));
    }
  }
}

TEST(SystemTime, FailedReadBeforeOrAfterSettingIsFatal) {
  {
    Bench bench(Model::kK4Pro, {"exception=61500:2353"});
    bench.Open();
    EXPECT_EQ(RunStationTest(SystemTimeTest, &bench.ctx), 1);
    EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (2353)");
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
  }
  {
    Bench bench;
    bench.Open();
    WireTap tap(bench.k4.device());
    // Fails only the read of 61500 that follows a write to 61504, that is, the read-back after the
    // clock was set. The first read still succeeds.
    tap.FailWhen([&tap](const WireTap::Block& b) { return ReadOf(61500)(b) && tap.Wrote(61504); },
                 2353);
    EXPECT_EQ(RunStationTest(SystemTimeTest, &bench.ctx), 1);
    EXPECT_STREQ(bench.ctx.Msg, "Comm Error: (2353)");
    EXPECT_EQ(bench.ctx.EL, kStatusFatal);
    EXPECT_TRUE(tap.Wrote(61504));
  }
}

}  // namespace
}  // namespace provar
