// The one record every test receives: the station's mode word, the last test's result
// (EL, Msg) and the values tests hand on to later tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/printf_format.h"

namespace provar {

class ServerLink;

// Status codes of a row; tests set kPassed..kFatal through EL.
enum : int32_t {
  kStatusNotRun = 0,
  kStatusRunning = 1,
  kStatusPassed = 2,
  kStatusWarning = 3,
  kStatusError = 4,
  kStatusFatal = 5,
  kStatusSkipped = 6,
};

inline constexpr int kMaxRows = 50;
inline constexpr int32_t kNoResumeRow = 0x10000000;
inline constexpr size_t kMsgSize = 500;
inline constexpr double kModuleVersion = 1.21;     // the test module (ProvarK4)
inline constexpr double kFrameworkVersion = 0.65;  // the runner (Provar)

// StationMode bits.
enum : uint32_t {
  kModeBit1 = 0x1,
  kModeRestoreFactorySettings = 0x20,
  kModeAssignSerial = 0x40,
  kModeCalibrationStation = 0x80,
  kModeAssignMac = 0x100,
  kModeQuickPlan = 0x400,
  kModeSetSystemTime = 0x1000,
  kModeServerReporting = 0x10000,
  kModeJig = 0x20000,
  kModeJigGroup = 0x40000,
  kModeFinalGroup = 0x800000,
};

inline constexpr uint32_t kFinalStationMode = 0x810000;
inline constexpr uint32_t kCalStationMode = 0x711E1;

struct TestContext {
  int32_t main_handle = 0;
  int32_t handle_copy = 0;
  int32_t ethernet_handle = 0;
  int32_t wifi_handle = 0;
  uint32_t station_mode = 0;
  int32_t EL = 0;
  double firmware_version = 0.0;
  double bootstrap_version = 0.0;
  char Msg[kMsgSize] = {};
  int32_t row_count = 0;
  int32_t jig_code = 0;
  int32_t jig_type = 0;
  double jig_vm_plus_scale = 0.0;
  double jig_vm_minus_scale = 0.0;
  double ref_resistance_200ua = 0.0;
  double ref_resistance_10ua = 0.0;
  double jig_current_scale = 0.0;
  double bias_shunt_resistance = 0.0;
  ServerLink* server_link = nullptr;
  bool is_pro = false;
  uint64_t serial_number = 0;
  int32_t resume_index = kNoResumeRow;
  const char* row_summaries[kMaxRows] = {};
  // The device's MAC as read or written by "Ethernet MAC" (for the run record), 0 if unknown.
  uint64_t mac_address = 0;
};

using TestFunction = int32_t (*)(TestContext*);

// Msg helpers: the first piece of a message is copied with at most 200 characters; each
// appended piece adds at most 200 more, bounded by the 500-character field.
void SetMsg(TestContext* ctx, const char* format, ...) PROVAR_PRINTF(2, 3);
void AppendMsg(TestContext* ctx, const char* format, ...) PROVAR_PRINTF(2, 3);
// "Comm Error: (code)" with EL Fatal, the common report of a failed device exchange.
void SetCommError(TestContext* ctx, int32_t code);

}  // namespace provar
