// Serialization tests: the device's serial number and Ethernet MAC, handed out by the test server
// and kept in the identity page of flash, and the manufacturing record of the calibration station.
#include <cstdint>
#include <cstring>

#include "platform/os/console.h"
#include "platform/os/text.h"
#include "src/checks/station_record.h"
#include "src/checks/test_functions.h"
#include "src/device/feedback.h"
#include "src/device/flash.h"
#include "src/device/register_ops.h"
#include "src/server/server_link.h"

namespace provar {
namespace {

constexpr int32_t kRegReportedSerial = 60028;
constexpr int32_t kRegMac = 60020;

constexpr uint32_t kSerialRecordAddress = 0x3C3000;
constexpr uint32_t kMacRecordAddress = 0x3C3014;
constexpr uint32_t kManufacturingAddress = 0x3C6000;

constexpr uint32_t kSerialMarker = 0x7DE1BE08;
constexpr uint32_t kDefaultSerial = 520010000;
constexpr uint32_t kNoSerial = 0xFFFFFFFF;
constexpr uint32_t kFirstAssignedSerial = 520010001;
constexpr uint32_t kFirstServerSerial = 520010002;
constexpr uint32_t kLastServerSerial = 530010000;

constexpr uint64_t kDefaultMac = 0x0A5DC3002000;
constexpr uint64_t kNoMac = 0xFFFFFFFFFFFF;
constexpr uint64_t kMacMask = 0xFFFFFFFFFFFF;

constexpr size_t kManufacturingSize = 1024;
constexpr char kManufacturingHeading[] = "K4 Manufacturing Info:\r\n";
constexpr size_t kManufacturingMatch = 14;

// Six bytes "%02X." with the last dot cut: 0A.5D.C3.00.20.00.
struct MacText {
  char text[18];
};

MacText FormatMac(uint64_t mac) {
  char buf[32] = {};
  for (int i = 5; i >= 0; --i) {
    text::Append(buf, sizeof buf, "%02X.", static_cast<unsigned>((mac >> (8 * i)) & 0xFF));
  }
  MacText out{};
  text::Format(out.text, sizeof out.text, "%.17s", buf);
  return out;
}

// A MAC this device may carry as its own: above the default, not erased, within 48 bits.
bool IsAssignedMac(uint64_t mac) { return mac <= kMacMask && mac > kDefaultMac && mac != kNoMac; }

}  // namespace

int32_t SerialNumberTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  ConsolePrintf("SN DB:");
  ConsolePrintf(" 1");
  uint8_t record[32] = {};
  FlashRead(ctx->main_handle, kKeyIdentity, kSerialRecordAddress, sizeof record, record);
  ConsolePrintf(" 2");
  const uint32_t stored = uint32_t{record[8]} | (uint32_t{record[9]} << 8) |
                          (uint32_t{record[10]} << 16) | (uint32_t{record[11]} << 24);
  ConsolePrintf(" 3");

  uint32_t reported = 0;
  const int32_t code = ReadAddressU32(ctx->main_handle, kRegReportedSerial, &reported);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  ConsolePrintf(" 4");
  ctx->serial_number = reported;

  if (stored != kNoSerial && stored != reported) {
    ConsolePrintf(" 5");
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Power cycle the K4 and try again.");
    return 0;
  }
  // An erased serial (0xFFFFFFFF) is above every assigned one but is no serial at all: such a
  // device goes on to be serialized instead of passing with it.
  if (stored == reported && reported >= kFirstAssignedSerial && reported != kNoSerial) {
    ConsolePrintf(" 6");
    SetMsg(ctx, "Serial Number: ");
    AppendMsg(ctx, "%u", reported);
    return 0;
  }
  if (reported != kDefaultSerial && reported != kNoSerial) {
    ConsolePrintf(" 16");
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Power cycle the K4 and try again. 2");
    AppendMsg(ctx, "%u", reported);
    return 0;
  }

  // The device needs a serial number.
  if (!(ctx->station_mode & kModeAssignSerial)) {
    ConsolePrintf(" 7");
    ctx->EL = kStatusWarning;
    SetMsg(ctx, "Default Serial: ");
    AppendMsg(ctx, "%u", reported);
    return 0;
  }
  if (!(ctx->station_mode & kModeServerReporting)) {
    ConsolePrintf(" 8");
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Must Report to Serialize");
    return 0;
  }

  ConsolePrintf(" 9");
  // A failed request leaves 0, which the range check below refuses.
  uint64_t answer = 0;
  if (ctx->server_link == nullptr || ctx->server_link->RequestSerial(&answer) != 0) answer = 0;
  const uint32_t serial = static_cast<uint32_t>(answer);
  ConsolePrintf(" 10");

  if (serial < kFirstServerSerial || serial > kLastServerSerial) {
    ConsolePrintf(" 15");
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "SN System Failure: ");
    AppendMsg(ctx, "%u", serial);
    return 0;
  }

  ConsolePrintf(" 11");
  uint8_t new_record[12] = {};
  for (int i = 0; i < 4; ++i) {
    new_record[i] = static_cast<uint8_t>(kSerialMarker >> (8 * i));
    new_record[8 + i] = static_cast<uint8_t>(serial >> (8 * i));
  }
  ConsolePrintf(" 12");
  const int32_t write_code = FlashUpdate(ctx->main_handle, kKeyIdentity, kSerialRecordAddress,
                                         sizeof new_record, new_record);
  if (write_code != 0) {
    ConsolePrintf(" 13");
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Failed to write SN (");
    AppendMsg(ctx, "%u)", static_cast<uint32_t>(write_code));
    return 0;
  }

  ctx->serial_number = serial;
  ctx->EL = kStatusPassed;
  ConsolePrintf(" 14");
  SetMsg(ctx, "New Serial: ");
  AppendMsg(ctx, "%u", serial);
  return 0;
}

int32_t EthernetMacTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  FeedbackOp op;
  MakeReadOp(&op, kRegMac, 4, kTypeRaw);
  const int32_t code = FeedbackTransaction(ctx->main_handle, 1, &op);
  if (code != 0) {
    SetCommError(ctx, code);
    return 1;
  }
  uint64_t mac = 0;
  for (int i = 2; i < 8; ++i) mac = (mac << 8) | op.values[i];
  ctx->mac_address = mac;

  if (IsAssignedMac(mac)) {
    SetMsg(ctx, "MAC: %s", FormatMac(mac).text);
    return 0;
  }
  if (mac != kDefaultMac) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "MAC system failure: %s", FormatMac(mac).text);
    return 0;
  }

  // The device has the default MAC.
  if (!(ctx->station_mode & kModeAssignMac)) {
    ctx->EL = kStatusWarning;
    SetMsg(ctx, "Default MAC: %s", FormatMac(mac).text);
    return 0;
  }
  if (!(ctx->station_mode & kModeServerReporting)) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Must Report to Update MAC");
    return 0;
  }

  uint64_t new_mac = 0;
  if (ctx->server_link == nullptr || ctx->server_link->RequestMac(&new_mac) != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Failed to get MAC from PVSX");
    return 0;
  }
  // The identity page is written once per device; a MAC the device could not keep as its own
  // (the default, an erased value, or more than 48 bits) never reaches it.
  if (!IsAssignedMac(new_mac)) {
    ctx->EL = kStatusFatal;
    if (new_mac <= kMacMask) {
      SetMsg(ctx, "Invalid MAC from PVSX: %s", FormatMac(new_mac).text);
    } else {
      SetMsg(ctx, "Invalid MAC from PVSX: %016llX", static_cast<unsigned long long>(new_mac));
    }
    return 0;
  }

  uint8_t record[8] = {};
  for (int i = 0; i < 6; ++i) record[2 + i] = static_cast<uint8_t>(new_mac >> (8 * (5 - i)));
  const int32_t write_code =
      FlashUpdate(ctx->main_handle, kKeyIdentity, kMacRecordAddress, sizeof record, record);
  if (write_code != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Write Failed: %s", FormatMac(new_mac).text);
    return 0;
  }
  ctx->mac_address = new_mac;
  SetMsg(ctx, "MAC Written: %s", FormatMac(new_mac).text);
  return 0;
}

int32_t SaveManufacturingInfoTest(TestContext* ctx) {
  // Taken now: the record tells when the test began.
  char record[kManufacturingSize] = {};
  BeginStationRecord(ctx, kManufacturingHeading, record, sizeof record);

  ctx->EL = kStatusPassed;
  // Zero-filled, so that a failed read counts as a record not yet written.
  char existing[kManufacturingSize] = {};
  FlashRead(ctx->main_handle, kKeyManufacturing, kManufacturingAddress, sizeof existing,
            reinterpret_cast<uint8_t*>(existing));
  if (std::memcmp(existing, kManufacturingHeading, kManufacturingMatch) == 0) {
    SetMsg(ctx, "Already written");
    return 0;
  }

  ConsolePrintf("%s", record);

  const int32_t code = FlashUpdate(ctx->main_handle, kKeyManufacturing, kManufacturingAddress,
                                   sizeof record, reinterpret_cast<const uint8_t*>(record));
  if (code != 0) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Write Failed");
    return 0;
  }
  SetMsg(ctx, "Data written");
  return 0;
}

}  // namespace provar
