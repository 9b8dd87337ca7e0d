// "Report Calibraion" (the constants and the meter's identity to the test server) and "Update
// Calibration Log" (a text record of the calibration into the rolling log in device flash).
#include <cstring>

#include "platform/os/console.h"
#include "platform/os/text.h"
#include "src/checks/calibration_state.h"
#include "src/checks/station_record.h"
#include "src/checks/test_functions.h"
#include "src/device/flash.h"
#include "src/server/server_link.h"

namespace provar {
namespace {

constexpr size_t kMeterEntrySize = 128;
constexpr size_t kLogRecordSize = 4096;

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
  // Zero-filled: the slot takes the bytes after the text too.
  char record[kLogRecordSize] = {};
  BeginStationRecord(ctx, "K4 Calibration Info:\r\n", record, sizeof record);

  ctx->EL = kStatusPassed;
  const CalibrationRecord& run = RunCalibration();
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
