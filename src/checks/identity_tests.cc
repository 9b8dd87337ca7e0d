// Identity and version tests: program and library versions, opening the device, product and
// hardware identity, firmware/bootstrap/hardware/recovery versions, SD card, startup settings,
// device name and real-time clock.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/text.h"
#include "src/checks/big_endian.h"
#include "src/checks/test_functions.h"
#include "src/device/feedback.h"
#include "src/device/flash.h"
#include "src/device/register_ops.h"

namespace provar {
namespace {

// Device registers.
constexpr int32_t kRegStreamSetup = 4990;
constexpr int32_t kRegPrepareA = 48003;
constexpr int32_t kRegPrepareB = 48004;
constexpr int32_t kRegPrepareC = 48005;
constexpr int32_t kRegPrepareAfterPause = 43990;
constexpr int32_t kRegSelfTestSource = 30014;
constexpr int32_t kRegProductId = 60000;
constexpr int32_t kRegHardwareVersion = 60002;
constexpr int32_t kRegFirmwareVersion = 60004;
constexpr int32_t kRegBootstrapVersion = 60006;
constexpr int32_t kRegHardwareOptions = 60010;
constexpr int32_t kRegFlashChip = 60040;
constexpr int32_t kRegDeviceName = 60500;
constexpr int32_t kRegStartupState = 49000;
constexpr int32_t kRegRestoreFactory = 49004;
constexpr int32_t kRegClock = 61500;
constexpr int32_t kRegClockSet = 61504;

// Bits of the hardware-options register: kOptionPro marks a Pro device and sets ctx->is_pro, and
// kOptionSdCard is set while the SD card is mounted.
constexpr uint32_t kOptionPro = 0x1;
constexpr uint32_t kOptionSdCard = 0x8;
constexpr uint32_t kRestoreFactoryCommand = 0x91D5A06E;
// Flash address of the recovery info page. RecoveryVersionTest reads 128 bytes here and takes the
// version from offset 8.
constexpr uint32_t kRecoveryInfoAddress = 0x382000;

constexpr uint32_t kOpenPauseMs = 5000;
constexpr uint32_t kClockSettleMs = 2000;

constexpr double kProductIdK4 = 4.0;
// Firmware must equal this to within 0.00001. The float read from the device is promoted to double
// for the comparison, and 1.0218f lies well within that tolerance of 1.0218.
constexpr double kRequiredFirmware = 1.0218;
constexpr double kRequiredBootstrap = 0.95;
// Boundaries are compared as the device's own single-precision values, so that a device
// reporting exactly a boundary value is judged by that value.
constexpr float kBootstrapMaxChip74 = 0.9401f;
constexpr float kBootstrapMinChip66 = 0.9409f;
constexpr float kBootstrapMinimum = 0.94999f;
constexpr float kRequiredRecovery = 0.6606f;
// Flash-chip codes from register 60040. Each chip has its own bootstrap bound, and any other code
// is fatal.
constexpr int32_t kFlashChip74 = 74;
constexpr int32_t kFlashChip66 = 66;

constexpr size_t kNameBytes = 40;  // 20 registers of text
// Room for the formatted name. Only the first kNameBytes are written, so the zero fill after the
// ten characters of My_K4_NNNN goes to the device as padding.
constexpr size_t kNewNameSize = 50;

}  // namespace

// Always passes; it only reports this module's version and the BRX library version.
int32_t ProvarK4VersionTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  double library_version = 0.0;
  BRX_ReadLibraryConfigS("BRX_LIBRARY_VERSION", &library_version);
  SetMsg(ctx, "ProvarK4 %.02f, BRX %0.04f", kModuleVersion, library_version);
  return 0;
}

int32_t OpenMorvaneTest(TestContext* ctx) {
  // Cleared first, so a failed open leaves no Pro flag or handle from an earlier device for later
  // tests.
  ctx->is_pro = false;
  ctx->main_handle = 0;

  int32_t handle = 0;
  int32_t code = BRX_OpenS("BRX_dtK4", "BRX_ctUSB", "BRX_idANY", &handle);
  if (code != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "No Morvanes found (%i)", code);
    return 1;
  }
  // Both fields get the USB handle; EthernetTest may later replace main_handle with a TCP handle.
  ctx->main_handle = handle;
  ctx->handle_copy = handle;

  // Preparation: none of these may fail the test; the identity read below tells whether the
  // device answers at all.
  WriteU32(handle, kRegStreamSetup, 0);
  WriteU16(handle, kRegPrepareC, 1);
  WriteU16(handle, kRegPrepareA, 1);
  WriteU16(handle, kRegPrepareB, 0);
  clock::SleepMs(kOpenPauseMs);
  WriteU16(handle, kRegPrepareAfterPause, 1);
  // Register 30014 is zeroed only on the jig station.
  if (ctx->station_mode & kModeJig) WriteFloat(handle, kRegSelfTestSource, 0.0f);

  // Both identity registers are read in one transaction, so a single error code decides whether
  // the device answers.
  FeedbackOp ops[2];
  MakeReadOp(&ops[0], kRegProductId, 2, kTypeI32);
  MakeReadOp(&ops[1], kRegHardwareOptions, 2, kTypeI32);
  code = FeedbackTransaction(handle, 2, ops);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }

  // The product identifier is a float carried in a 32-bit integer register pair. A value that
  // is no number at all (NaN) is no K4 either.
  const float product_id = ops[0].f32[0];
  // Example: a K4 reporting 4.0f differs by 0 and passes; 4.01 or NaN fails, and the id is shown
  // rounded.
  if (!(std::fabs(product_id - kProductIdK4) <= 0.00001)) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Can not process HW ID: ");
    AppendMsg(ctx, "%.0f,", product_id);
    return 1;
  }

  SetMsg(ctx, "Morvane K4");
  // Sets is_pro, which CheckSdCardTest, SystemTimeTest and WifiTest use to skip their Pro-only
  // checks on other devices.
  if (static_cast<uint32_t>(ops[1].i32[0]) & kOptionPro) {
    AppendMsg(ctx, "-Pro");
    ctx->is_pro = true;
  }
  AppendMsg(ctx, " Found");
  ctx->EL = kStatusPassed;
  return 0;
}

// Returns 1 only when the registers cannot be read. Every judged failure is put in ctx->EL and
// returns 0, after the read versions have been kept in ctx.
int32_t FirmwareVersionTest(TestContext* ctx) {
  FeedbackOp ops[3];
  MakeReadOp(&ops[0], kRegFirmwareVersion, 2, kTypeF32);
  MakeReadOp(&ops[1], kRegBootstrapVersion, 2, kTypeF32);
  MakeReadOp(&ops[2], kRegFlashChip, 2, kTypeI32);
  const int32_t code = FeedbackTransaction(ctx->main_handle, 3, ops);
  // Without an answer there are no versions to judge (or to store for later records).
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  const float firmware = ops[0].f32[0];
  const float bootstrap = ops[1].f32[0];
  const int32_t chip = ops[2].i32[0];

  ctx->EL = kStatusPassed;
  ctx->firmware_version = firmware;
  ctx->bootstrap_version = bootstrap;
  SetMsg(ctx, "FW %.04f, BS %.04f, FC %i", firmware, bootstrap, chip);

  // Every limit is written so that a version that is no number (NaN) fails it.
  bool wrong_bootstrap = false;
  // Chip 74 needs a bootstrap of at most 0.9401 and chip 66 at least 0.9409; for example,
  // bootstrap 0.9405 fails on both chips.
  if (chip == kFlashChip74) {
    wrong_bootstrap = !(bootstrap <= kBootstrapMaxChip74);
  } else if (chip == kFlashChip66) {
    wrong_bootstrap = !(bootstrap >= kBootstrapMinChip66);
  } else {
    SetMsg(ctx, "Unknown flash chip: %i", chip);
    ctx->EL = kStatusFatal;
    // For an unknown chip the message replaces the version line, and the required-version checks
    // below are not reached.
    return 0;
  }
  if (wrong_bootstrap) {
    SetMsg(ctx, "Wrong BS: %.04f, Chip: %i", bootstrap, chip);
    ctx->EL = kStatusFatal;
    return 0;
  }

  // The calibration station must not let an outdated device through; the final station warns.
  const int32_t level =
      (ctx->station_mode & kModeCalibrationStation) ? kStatusFatal : kStatusWarning;
  if (!(std::fabs(firmware - kRequiredFirmware) <= 0.00001)) {
    ctx->EL = level;
    AppendMsg(ctx, ", FW %.04f Required", kRequiredFirmware);
  } else if (!(bootstrap >= kBootstrapMinimum) && chip != kFlashChip74) {
    ctx->EL = level;
    AppendMsg(ctx, ", BS %.04f Required", kRequiredBootstrap);
  }
  return 0;
}

// Reports the hardware version without judging it.
int32_t HardwareVersionTest(TestContext* ctx) {
  float version = 0.0f;
  const int32_t code = ReadFloat(ctx->main_handle, kRegHardwareVersion, &version);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  ctx->EL = kStatusPassed;
  SetMsg(ctx, "HW %.02f", version);
  return 0;
}

int32_t RecoveryVersionTest(TestContext* ctx) {
  uint8_t info[128] = {};
  const int32_t code =
      FlashRead(ctx->main_handle, kKeyInfoB, kRecoveryInfoAddress, sizeof info, info);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  // An erased info page reads all 0xFF, which is NaN: that is no recovery image either.
  const float version = BigEndianFloat(info + 8);
  // Example: an info page holding 0.6606 at offset 8 passes and 0.66 fails. As elsewhere, a judged
  // failure returns 0.
  if (!(version >= kRequiredRecovery)) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "%.04f, %.04f Required", version, 0.6606);
  } else {
    ctx->EL = kStatusPassed;
    SetMsg(ctx, "%.04f", version);
  }
  return 0;
}

// Reads the options register again rather than reusing OpenMorvaneTest's read, so the mount bit is
// the one the device reports now.
int32_t CheckSdCardTest(TestContext* ctx) {
  FeedbackOp op;
  MakeReadOp(&op, kRegHardwareOptions, 2, kTypeI32);
  const int32_t code = FeedbackTransaction(ctx->main_handle, 1, &op);
  // A read failure is fatal even on devices without the Pro option, since the read comes before
  // the Pro check.
  if (code != 0) {
    SetMsg(ctx, "Comm error: ");
    AppendMsg(ctx, " %i", code);
    ctx->EL = kStatusFatal;
    return 1;
  }
  ctx->EL = kStatusPassed;
  if (!ctx->is_pro) {
    SetMsg(ctx, "Pro-Only, Skipping.");
  } else if (static_cast<uint32_t>(op.i32[0]) & kOptionSdCard) {
    SetMsg(ctx, "SD Card Mounted.");
  } else {
    SetMsg(ctx, "SD Card could not be mounted.");
    ctx->EL = kStatusFatal;
  }
  return 0;
}

int32_t StartupDaqSettingsTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  uint32_t state = 0;
  const int32_t code = ReadAddressU32(ctx->main_handle, kRegStartupState, &state);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  // State 1 means factory settings are already in place. Otherwise only a station in restore mode
  // writes the restore command, and the test then passes without reading the state back.
  if (state == 1) {
    SetMsg(ctx, "Factory settings detected");
  } else if (ctx->station_mode & kModeRestoreFactorySettings) {
    WriteU32(ctx->main_handle, kRegRestoreFactory, kRestoreFactoryCommand);
    SetMsg(ctx, "Changed to factory settings");
  } else {
    SetMsg(ctx, "non-Factory settings detected");
    ctx->EL = kStatusWarning;
  }
  return 0;
}

// Keeps a name whose first byte is neither 0 nor erased 0xFF and whose characters at offsets 6 to
// 9 match the last four digits of ctx->serial_number, which SerialNumberTest sets. Any other name
// is replaced by My_K4_ plus those digits.
int32_t DeviceNameTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  FeedbackOp read_op;
  MakeReadOp(&read_op, kRegDeviceName, kNameBytes / 2, kTypeRaw);
  int32_t code = FeedbackTransaction(ctx->main_handle, 1, &read_op);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  // The stored name need not be terminated within its 40 bytes.
  char name[kNameBytes + 1] = {};
  std::memcpy(name, read_op.values, kNameBytes);
  SetMsg(ctx, "Name: ");

  // "My_K4_" and four digits: the last four digits of the serial number.
  const int32_t name_number =
      (name[6] - '0') * 1000 + (name[7] - '0') * 100 + (name[8] - '0') * 10 + (name[9] - '0');
  // Example: serial 520011234 gives 1234, so My_K4_1234 is kept and any other name is rewritten to
  // it.
  const int32_t serial_digits = static_cast<int32_t>(ctx->serial_number % 10000);
  const uint8_t first = static_cast<uint8_t>(name[0]);
  if (first != 0 && first != 0xFF && name_number == serial_digits) {
    // %.50s stops at the terminator added after the 40 name bytes.
    AppendMsg(ctx, "%.50s", name);
    return 0;
  }

  char new_name[kNewNameSize] = {};
  text::Format(new_name, sizeof new_name, "My_K4_%04i", serial_digits);
  AppendMsg(ctx, "%s", new_name);
  FeedbackOp write_op;
  // Writes 20 registers, the first 40 bytes of new_name: the ten characters followed by zero fill.
  MakeRawWriteOp(&write_op, kRegDeviceName, kNameBytes / 2,
                 reinterpret_cast<const uint8_t*>(new_name));
  code = FeedbackTransaction(ctx->main_handle, 1, &write_op);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  return 0;
}

// The clock is read before the Pro check, so a read failure fails non-Pro devices too.
int32_t SystemTimeTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  uint32_t device_time = 0;
  int32_t code = ReadAddressU32(ctx->main_handle, kRegClock, &device_time);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  if (!ctx->is_pro) {
    SetMsg(ctx, "RTC not present; Pro only");
    return 0;
  }

  const int64_t now = clock::NowSeconds();
  // Positive when the device clock is ahead of the station, in seconds; for example, device 1000
  // and station 990 give 10.
  const int32_t delta = static_cast<int32_t>(static_cast<int64_t>(device_time) - now);
  SetMsg(ctx, "K4: ");
  AppendMsg(ctx, "%i, delta: %i", static_cast<int32_t>(device_time), delta);

  // Sets the clock to the station's seconds and waits two seconds. It then reads the clock back,
  // so the message shows the value the device took.
  if (ctx->station_mode & kModeSetSystemTime) {
    WriteU32(ctx->main_handle, kRegClockSet, static_cast<uint32_t>(now));
    clock::SleepMs(kClockSettleMs);
    uint32_t set_time = 0;
    code = ReadAddressU32(ctx->main_handle, kRegClock, &set_time);
    if (code != 0) {
      SetCommError(ctx, code);
      return 1;
    }
    SetMsg(ctx, "delta: %i ", delta);
    AppendMsg(ctx, ". Set to: %i", static_cast<int32_t>(set_time));
  }
  return 0;
}

}  // namespace provar
