// "WiFi Test" and "Ethernet test": give the device the station's network settings, reach it
// over TCP on each interface and prove the connection (register reads, or a five-second
// stream of the DAC loopback levels on the jig station).
#include "src/checks/network_tests.h"

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/text.h"
#include "src/checks/test_functions.h"
#include "src/config/config_file.h"
#include "src/device/feedback.h"
#include "src/device/register_ops.h"

namespace provar {
namespace {

// Registers of the network interfaces.
constexpr int32_t kRegAin14Volts = 28;
constexpr int32_t kRegStreamSetting = 4008;
constexpr int32_t kRegEthernetTakeUp = 48003;
constexpr int32_t kRegEthernetAddress = 49100;
constexpr int32_t kRegEthernetDhcp = 49160;
constexpr int32_t kRegWifiAddress = 49200;
constexpr int32_t kRegWifiStaticAddress = 49250;
constexpr int32_t kRegWifiSubnet = 49252;
constexpr int32_t kRegWifiGateway = 49254;
constexpr int32_t kRegWifiDhcp = 49260;
constexpr int32_t kRegWifiSsid = 49325;
constexpr int32_t kRegWifiPassword = 49350;
constexpr int32_t kRegWifiApply = 49400;
constexpr int32_t kRegWifiStatus = 49450;
constexpr int32_t kRegInterface = 49600;
constexpr int32_t kRegSerialNumber = 60028;
constexpr int32_t kRegWifiVersion = 60008;

constexpr uint32_t kTextRegisters = 25;  // 50 bytes of network name or password
// Compared in single precision, as the device reports it: a module at exactly 3.1199 passes.
constexpr float kMinWifiVersion = 3.1199f;
// Values of status register 49450: 2900 ends the polling as associated, and 2902 is the one state
// that keeps step 2 off the console.
constexpr uint32_t kWifiAssociated = 2900;
constexpr uint32_t kWifiAssociationFailed = 2902;
// Up to 5 rounds of settings, each an 8-second wait plus up to 30 one-second polls, so association
// can take about 190 seconds before it fails.
constexpr int kAssociationAttempts = 5;
constexpr int kStatusPolls = 30;
// Retry counts for the TCP open over WiFi, the verification transaction over WiFi, and the
// Ethernet open.
constexpr int kWifiOpenAttempts = 20;
constexpr int kWifiVerifyAttempts = 20;
constexpr int kEthernetOpenAttempts = 20;
// Values of register 49600 that show which interface carried the connection that read it.
constexpr uint32_t kInterfaceEthernet = 11;
constexpr uint32_t kInterfaceWifi = 12;

constexpr const char* kDeviceType = "BRX_dtK4";
constexpr const char* kTcp = "BRX_ctTCP";
constexpr size_t kAddressTextSize = 64;

// Scan list of the stream check: inputs 0, 1, 2 and 15.
constexpr int32_t kScanList[4] = {0, 2, 4, 30};
// 50 reads of 100 scans of 4 addresses make 5000 scans, five seconds at 1000 scans per second.
constexpr int32_t kScansPerRead = 100;
constexpr int32_t kStreamReads = 50;
constexpr double kScanRate = 1000.0;

// Returns 1 so that callers can fail with a single return statement.
int32_t CommError(TestContext* ctx, int32_t code) {
  SetCommError(ctx, code);
  return 1;
}

// Reads one u32 register in a feedback transaction.
int32_t ReadU32(int32_t handle, int32_t address, uint32_t* value) {
  FeedbackOp op;
  MakeReadOp(&op, address, 2, kTypeI32);
  int32_t code = FeedbackTransaction(handle, 1, &op);
  // value is left untouched when the transaction fails.
  if (code == 0) *value = static_cast<uint32_t>(op.i32[0]);
  return code;
}

// The dotted form of an address register's value, highest byte first.
void FormatAddress(uint32_t address, char* out, size_t capacity) {
  // Example: 0xC0A80102 gives 192.168.1.2.
  text::Format(out, capacity, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
               (address >> 8) & 0xFF, address & 0xFF);
}

// Shared by the check before association and the recheck over WiFi; it is always fatal and returns
// 1.
int32_t WifiVersionTooLow(TestContext* ctx, float version) {
  ctx->EL = kStatusFatal;
  SetMsg(ctx, "WiFi Ver too low:");
  AppendMsg(ctx, " %0.2f", version);
  return 1;
}

// 49400 = 1 after the settings makes the device (re)associate with them.
int32_t SendWifiSettings(int32_t handle, const char* ssid, const char* password, double address,
                         double subnet, double gateway, double dhcp) {
  // SSID and password each go out in their own transaction as 25 registers from the start of their
  // buffer. The first error code ends the sequence before the apply write.
  FeedbackOp text_op;
  MakeRawWriteOp(&text_op, kRegWifiSsid, kTextRegisters, reinterpret_cast<const uint8_t*>(ssid));
  int32_t code = FeedbackTransaction(handle, 1, &text_op);
  if (code != 0) return code;
  MakeRawWriteOp(&text_op, kRegWifiPassword, kTextRegisters,
                 reinterpret_cast<const uint8_t*>(password));
  code = FeedbackTransaction(handle, 1, &text_op);
  if (code != 0) return code;
  FeedbackOp ops[5];
  MakeWriteOp(&ops[0], kRegWifiStaticAddress, 2, kTypeI32, address);
  MakeWriteOp(&ops[1], kRegWifiSubnet, 2, kTypeI32, subnet);
  MakeWriteOp(&ops[2], kRegWifiGateway, 2, kTypeI32, gateway);
  MakeWriteOp(&ops[3], kRegWifiDhcp, 1, kTypeU16, dhcp);
  // Apply comes last in the same transaction as the addresses, so it follows them.
  MakeWriteOp(&ops[4], kRegWifiApply, 2, kTypeI32, 1.0);
  return FeedbackTransaction(handle, 5, ops);
}

// Writing 48003 = 0, the settings, then 48003 = 1 makes the device take up its Ethernet settings.
int32_t ReapplyEthernetSettings(int32_t handle, uint16_t dhcp) {
  int32_t code = WriteU16(handle, kRegEthernetTakeUp, 0);
  if (code != 0) return code;
  FeedbackOp ops[5];
  // Only DHCP comes from the caller; the four registers after 49160 always get the same fixed
  // values.
  MakeWriteOp(&ops[0], kRegEthernetDhcp, 1, kTypeU16, dhcp);
  MakeWriteOp(&ops[1], kRegEthernetDhcp + 1, 1, kTypeU16, 2.0);
  MakeWriteOp(&ops[2], kRegEthernetDhcp + 2, 1, kTypeU16, 1.0);
  MakeWriteOp(&ops[3], kRegEthernetDhcp + 3, 1, kTypeU16, 2.0);
  MakeWriteOp(&ops[4], kRegEthernetDhcp + 4, 1, kTypeU16, 0.0);
  code = FeedbackTransaction(handle, 5, ops);
  if (code != 0) return code;
  // The device gets one second after the settings and two after take-up before the caller's next
  // open attempt.
  clock::SleepMs(1000);
  code = WriteU16(handle, kRegEthernetTakeUp, 1);
  if (code != 0) return code;
  clock::SleepMs(2000);
  return 0;
}

// A value passes only inside its limits; NaN is never inside.
bool Within(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

// Needs is_pro from OpenMorvaneTest; non-Pro devices pass with a skip message. The console steps 1
// to 8 trace how far it got.
int32_t WifiTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  if (!ctx->is_pro) {
    SetMsg(ctx, "WiFi is Pro only.");
    return 0;
  }

  char ssid[kConfigTextSize] = {};
  char password[kConfigTextSize] = {};
  char address_text[kConfigTextSize] = {};
  // The address is read twice: as text for a static open, and as a number for the device's
  // static-address register.
  GetConfigText("SSID", ssid);
  GetConfigText("PASS", password);
  GetConfigText("Wireless_IP", address_text);
  double address = 0.0;
  double dhcp = 0.0;
  double subnet = 0.0;
  double gateway = 0.0;
  GetConfigNumber("Wireless_IP", &address);
  GetConfigNumber("Wireless_DHCP", &dhcp);
  GetConfigNumber("Wireless_SubNet", &subnet);
  GetConfigNumber("Wireless_Gateway", &gateway);

  float version = 0.0f;
  int32_t code = ReadFloat(ctx->main_handle, kRegWifiVersion, &version);
  if (code != 0) return CommError(ctx, code);
  // Checked over USB before any settings are sent, so a module that is too old never gets them.
  if (!(version >= kMinWifiVersion)) return WifiVersionTooLow(ctx, version);

  ConsolePrintf("WiFi Step");
  uint32_t status = 0;
  // Settings are resent every round, since the apply write starts a new association.
  for (int attempt = 0; attempt < kAssociationAttempts; ++attempt) {
    code = SendWifiSettings(ctx->main_handle, ssid, password, address, subnet, gateway, dhcp);
    if (code != 0) return CommError(ctx, code);
    clock::SleepMs(8000);
    ConsolePrintf(" 1");
    for (int poll = 0; poll < kStatusPolls; ++poll) {
      clock::SleepMs(1000);
      code = ReadU32(ctx->main_handle, kRegWifiStatus, &status);
      if (code != 0) return CommError(ctx, code);
      if (status == kWifiAssociated) break;
    }
    if (status == kWifiAssociated) break;
  }
  // A refused association fails before step 2 is shown, any other state but associated after.
  if (status != kWifiAssociationFailed) ConsolePrintf(" 2");
  if (status != kWifiAssociated) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Failed to Associate: ");
    AppendMsg(ctx, "%i", static_cast<int>(status));
    return 1;
  }
  ConsolePrintf(" 3");

  // With DHCP the device tells the address it got; otherwise it is the configured text.
  for (int attempt = 1; attempt <= kWifiOpenAttempts; ++attempt) {
    ConsolePrintf(" .");
    char dhcp_address[kAddressTextSize] = {};
    const char* open_address = address_text;
    // Read anew on each attempt, so an address the device gets after a first failure is used on
    // the next attempt.
    if (dhcp != 0.0) {
      uint32_t in_use = 0;
      code = ReadU32(ctx->main_handle, kRegWifiAddress, &in_use);
      if (code != 0) return CommError(ctx, code);
      FormatAddress(in_use, dhcp_address, sizeof dhcp_address);
      open_address = dhcp_address;
    }
    clock::SleepMs(1000);
    code = BRX_OpenS(kDeviceType, kTcp, open_address, &ctx->wifi_handle);
    if (code == 0) break;
    // Only an unreachable device is retried; any other error, or failure on the last attempt,
    // fails with that code.
    if (code != BRX_TCP_DEVICE_UNREACHABLE || attempt == kWifiOpenAttempts) {
      return CommError(ctx, code);
    }
  }

  ConsolePrintf(" 4");
  FeedbackOp verify[3];
  // The ops are rebuilt on each try so every transaction starts from fresh read requests; the
  // results come from the last, successful one.
  for (int attempt = 0; attempt < kWifiVerifyAttempts; ++attempt) {
    MakeReadOp(&verify[0], kRegAin14Volts, 2, kTypeF32);
    MakeReadOp(&verify[1], kRegWifiVersion, 2, kTypeF32);
    MakeReadOp(&verify[2], kRegInterface, 2, kTypeI32);
    code = FeedbackTransaction(ctx->wifi_handle, 3, verify);
    clock::SleepMs(100);
    if (code == 0) break;
  }
  if (code != 0) return CommError(ctx, code);

  version = verify[1].f32[0];
  // The interface register proves that the reply came over WiFi (12) and not another interface.
  if (static_cast<uint32_t>(verify[2].i32[0]) != kInterfaceWifi) {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Failed to connect to WiFi.");
    AppendMsg(ctx, " %0.2f", version);
    return 1;
  }
  if (!(version >= kMinWifiVersion)) return WifiVersionTooLow(ctx, version);
  SetMsg(ctx, "WiFi Good. Ver:");
  AppendMsg(ctx, " %0.2f", version);
  ConsolePrintf(" 5");
  ConsolePrintf(" 6");
  clock::SleepMs(1000);
  ConsolePrintf(" 7");
  // The WiFi handle is closed on success; later tests keep using main_handle.
  BRX_Close(ctx->wifi_handle);
  ConsolePrintf(" 8\r\n");
  return 0;
}

// On success, the Ethernet handle it opens becomes main_handle for the tests that follow.
int32_t EthernetTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  double dhcp_number = 0.0;
  GetConfigNumber("Ethernet_DHCP", &dhcp_number);
  // A config value of 1, within 0.01, turns DHCP on; any other value gives 0.
  const uint16_t dhcp = (dhcp_number > 0.99 && dhcp_number < 1.01) ? 1 : 0;
  const bool final_station = (ctx->station_mode & kModeFinalGroup) != 0;
  if (final_station) clock::SleepMs(10000);

  ConsolePrintf("Eth Atempts:");
  int32_t handle = 0;
  int32_t code = 0;
  for (int attempt = 1; attempt <= kEthernetOpenAttempts; ++attempt) {
    ConsolePrintf(" %i", attempt);
    uint32_t in_use = 0;
    // Read over main_handle on every attempt, since the address in use can change after the
    // settings are reapplied.
    int32_t read_code = ReadAddressU32(ctx->main_handle, kRegEthernetAddress, &in_use);
    if (read_code != 0) return CommError(ctx, read_code);
    char address_text[kAddressTextSize] = {};
    FormatAddress(in_use, address_text, sizeof address_text);
    ConsolePrintf(" IP %s", address_text);
    code = BRX_OpenS(kDeviceType, kTcp, address_text, &handle);
    if (code == 0) break;
    // After failed attempts 5, 10, 15 and 20 the Ethernet settings are sent again; after attempt
    // 20 no open follows.
    if (attempt % 5 == 0) {
      int32_t apply_code = ReapplyEthernetSettings(ctx->main_handle, dhcp);
      if (apply_code != 0) return CommError(ctx, apply_code);
    }
    clock::SleepMs(1000);
  }
  ConsolePrintf("\r\n");
  ConsolePrintf("New Set: ");
  ConsolePrintf("1 ");
  if (code != 0) return CommError(ctx, code);

  // From here on a connection that is not kept is closed again.
  ConsolePrintf("2 ");
  uint32_t in_use = 0;
  // A read over the new handle proves that the TCP connection carries traffic.
  code = ReadAddressU32(handle, kRegEthernetAddress, &in_use);
  if (code != 0) {
    BRX_Close(handle);
    return CommError(ctx, code);
  }
  ConsolePrintf("3 ");

  if (final_station) {
    ConsolePrintf("10 ");
    FeedbackOp ops[2];
    MakeReadOp(&ops[0], kRegInterface, 2, kTypeI32);
    MakeReadOp(&ops[1], kRegSerialNumber, 2, kTypeI32);
    code = FeedbackTransaction(handle, 2, ops);
    if (code != 0) {
      BRX_Close(handle);
      return CommError(ctx, code);
    }
    ConsolePrintf("11 ");
    // Interface 11 shows the reply came over Ethernet. Only then is the handle kept, and the final
    // station passes without a stream check.
    if (static_cast<uint32_t>(ops[0].i32[0]) == kInterfaceEthernet) {
      SetMsg(ctx, "Ethernet connection good.");
      ctx->main_handle = handle;
      ctx->ethernet_handle = handle;
      return 0;
    }
    BRX_Close(handle);
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Could not verify connection.");
    // A failed verification is fatal but returns 0, like other judged failures.
    return 0;
  }

  ConsolePrintf("4 ");
  char message[kStreamMessageSize] = {};
  int32_t result = StreamCheck(handle, message);
  // A stream that was not running when it was stopped counts as success.
  if (result == BRX_STREAM_NOT_RUNNING) result = 0;
  ConsolePrintf("5 ");
  if (result != 0) {
    BRX_Close(handle);
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "%s", message);
    return 0;
  }
  ConsolePrintf("6 ");
  SetMsg(ctx, "%s", message);
  // The stream passed, so the Ethernet handle replaces the USB one as main_handle.
  ctx->main_handle = handle;
  ctx->ethernet_handle = handle;
  return 0;
}

int32_t StreamCheck(int32_t handle, char* message) {
  ConsolePrintf("S1 ");
  for (int32_t address : kScanList) {
    // Each input is configured at address/2, so addresses 0, 2, 4 and 30 set up inputs 0, 1, 2 and
    // 15.
    ConfigureAnalogInput(handle, address / 2, 0, 0, 199, 0);
  }
  WriteFloat(handle, kRegStreamSetting, 10.0f);
  // Stopping first, with the result ignored, lets the start begin from a stopped stream whatever
  // an earlier run left.
  BRX_eStreamStop(handle);

  double scan_rate = kScanRate;
  int32_t code = BRX_eStreamStart(handle, kScansPerRead, 4, kScanList, &scan_rate);
  if (code != 0 && code != BRX_STREAM_NOT_RUNNING) {
    text::Format(message, kStreamMessageSize, "Comm Error: %i ", code);
    return 4;
  }

  // A failed read or check must not leave the device streaming into a handle that later
  // tests use for register traffic.
  double data[kScansPerRead * 4] = {};
  for (int32_t read = 0; read < kStreamReads; ++read) {
    int32_t device_backlog = 0;
    int32_t library_backlog = 0;
    code = BRX_eStreamRead(handle, data, &device_backlog, &library_backlog);
    if (code != 0) {
      BRX_eStreamStop(handle);
      text::Format(message, kStreamMessageSize, "Comm Error: %i ", code);
      return 4;
    }
    // Values sit in scan-list order: index 0 is address 0, 1 is address 2 and 3 is address 30;
    // address 4 at index 2 is not judged.
    const double* scan = &data[read * 4];
    int32_t result = 0;
    // Limits: address 2 from 0.6 to 0.65, address 0 from 3.7 to 3.8, and address 30 within 0.03 of
    // zero. The first value outside its limits sets the result to 1, 2 or 3.
    if (!Within(scan[1], 0.6, 0.65)) {
      text::Format(message, kStreamMessageSize, "Bad Value CH0: %f", scan[1]);
      result = 1;
    } else if (!Within(scan[0], 3.7, 3.8)) {
      text::Format(message, kStreamMessageSize, "Bad Value CH1: %f", scan[0]);
      result = 2;
    } else if (!Within(scan[3], -0.03, 0.03)) {
      text::Format(message, kStreamMessageSize, "Bad Value CH3: %f", scan[3]);
      result = 3;
    }
    if (result != 0) {
      BRX_eStreamStop(handle);
      return result;
    }
  }
  ConsolePrintf("S2 ");
  // The code from the final stop is the result, so a stop error or not-running code reaches the
  // caller.
  code = BRX_eStreamStop(handle);
  ConsolePrintf("S3 ");
  text::Format(message, kStreamMessageSize, "%i Stream Scans.", kStreamReads * kScansPerRead);
  ConsolePrintf("S4 ");
  return code;
}

}  // namespace provar
