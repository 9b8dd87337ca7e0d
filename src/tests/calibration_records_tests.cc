// "Report Calibraion" (the constants and the meter's identity to the test server) and "Update
// Calibration Log" (a text record of the calibration into the rolling log in device flash).
#include <cstring>
#include <ctime>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/text.h"
#include "src/device/flash.h"
#include "src/server/server_link.h"
#include "src/tests/calibration_state.h"
#include "src/tests/test_functions.h"

namespace provar {
namespace {

constexpr size_t kMeterEntrySize = 128;
constexpr size_t kLogRecordSize = 4096;

// The calendar time in the layout of the C library's asctime: "Wed Jun 30 21:49:08 1993\n".
void FormatAscTime(int64_t seconds, char* out, size_t capacity) {
  static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&when, &utc) == nullptr || utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 ||
      utc.tm_mon > 11) {
    text::Copy(out, capacity, "???\n");
    return;
  }
  text::Format(out, capacity, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[utc.tm_wday],
               kMonths[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
               1900 + utc.tm_year);
}

}  // namespace

int32_t ReportCalibrationTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  const CalibrationRecord& run = RunCalibration();
  // The upload cuts its texts in place, so each entry gets a text of its own.
  char names[kCalibrationConstantCount][kCalibrationNameSize];
  char meter_name[kMeterEntrySize];
  char meter_serial[kMeterEntrySize];
  CalReportEntry entries[kCalReportEntries];
  for (int j = 0; j < kCalibrationConstantCount; ++j) {
    text::Copy(names[j], sizeof names[j], kCalibrationConstants[j].name);
    entries[j] = {names[j], static_cast<double>(run.constants[j])};
  }
  text::Format(meter_name, sizeof meter_name, "Meter Name: %s", run.meter_name);
  text::Format(meter_serial, sizeof meter_serial, "Meter Serial: %s", run.meter_serial);
  entries[kCalibrationConstantCount] = {meter_name, 0.0};
  entries[kCalibrationConstantCount + 1] = {meter_serial, 0.0};
  static_assert(kCalibrationConstantCount + 2 == kCalReportEntries);

  // Without a link (its row was skipped) the upload is a link without socket.
  int32_t code = kServerNotConnected;
  if (ctx->server_link != nullptr) {
    code = ctx->server_link->SendCalibration(entries, ctx->serial_number);
  }
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  SetMsg(ctx, "Sent %i cal points. ", kCalReportEntries);
  return 0;
}

int32_t UpdateCalibrationLogTest(TestContext* ctx) {
  double library_version = 0.0;
  BRX_ReadLibraryConfigS("BRX_LIBRARY_VERSION", &library_version);
  char when[64];
  FormatAscTime(clock::NowSeconds(), when, sizeof when);

  ctx->EL = kStatusPassed;
  const CalibrationRecord& run = RunCalibration();
  char record[kLogRecordSize];
  std::memset(record, 0, sizeof record);
  text::Append(record, sizeof record, "K4 Calibration Info:\r\n");
  text::Append(record, sizeof record, "  Time of test (UTC): %s", when);
  text::Append(record, sizeof record, "  BRX Version: %0.04f\r\n", library_version);
  text::Append(record, sizeof record, "  ProvarK4 Version: %0.04f\r\n", kModuleVersion);
  text::Append(record, sizeof record, "  Jig type: %i\r\n", ctx->jig_type);
  text::Append(record, sizeof record, "  Jig code: %i\r\n", ctx->jig_code);
  text::Append(record, sizeof record, "  Firmware Version: %0.04f\r\n", ctx->firmware_version);
  text::Append(record, sizeof record, "  Bootstrap Version: %0.04f\r\n", ctx->bootstrap_version);
  text::Append(record, sizeof record, "  Cal Result: %s", run.cal_result);
  text::Append(record, sizeof record, "\r\n  Acc Result: %s\r\n", run.acc_result);
  ConsolePrintf("%s", record);

  uint8_t region[kCalibrationLogSize];
  int32_t code = FlashRead(ctx->main_handle, kKeyCalibrationLog, kCalibrationLogAddress,
                           kCalibrationLogSize, region);
  if (code != 0) {
    // Without the older records a write would wipe them: keep the log as it is.
    SetCommError(ctx, code);
    return 1;
  }
  uint8_t image[kCalibrationLogSize];
  std::memcpy(image, record, kCalibrationLogSlotSize);
  for (uint32_t i = kCalibrationLogSlotSize; i < kCalibrationLogSize; ++i) {
    const uint8_t old = region[i - kCalibrationLogSlotSize];
    image[i] = old >= 0x80 ? 0 : old;
  }
  code = FlashUpdate(ctx->main_handle, kKeyCalibrationLog, kCalibrationLogAddress,
                     kCalibrationLogSize, image);
  if (code != 0) {
    SetMsg(ctx, "Write Failed");
    ctx->EL = kStatusFatal;
  } else {
    SetMsg(ctx, "Data written");
  }
  return 0;
}

}  // namespace provar
