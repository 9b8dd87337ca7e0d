// The requests of the test server link: identities and uploads.
#include <cstring>

#include "platform/os/console.h"
#include "src/server/server_link.h"
#include "src/server/upload_line.h"

namespace provar {

// Sends one line and delivers the first hexadecimal field after the status; a failed transaction's
// code is returned unchanged, and *value is written only on success.
int32_t ServerLink::RequestValue(const char* line, size_t length, uint64_t* value) {
  ServerResponse response;
  int32_t result = Transact(line, length, &response);
  if (result != kServerOk) return result;
  // Status 200 without a field has no value to deliver.
  if (response.reached < 2) return kServerNoValue;
  *value = response.slots[1];
  return kServerOk;
}

int32_t ServerLink::RequestSerial(uint64_t* serial) {
  static constexpr char kLine[] = "serial\r\n";
  // sizeof counts the terminating zero, so minus one sends exactly the eight bytes of
  // "serial\r\n".
  return RequestValue(kLine, sizeof kLine - 1, serial);
}

int32_t ServerLink::RequestMac(uint64_t* mac) {
  static constexpr char kLine[] = "mac\r\n";
  return RequestValue(kLine, sizeof kLine - 1, mac);
}

int32_t ServerLink::SendTestResults(const char* const* lines, int32_t count, uint64_t device_id) {
  char line[kResultLineSize];
  size_t length = BuildResultLine("test", lines, count, device_id, line, sizeof line);
  // BuildResultLine gives 0 for a line that does not fit whole, so nothing is sent and the caller
  // gets kServerLineTooLong.
  if (length == 0) return kServerLineTooLong;
  // Only the full upload logs its length on the console; the quick variant below sends without it.
  ConsolePrintf("TX length: %i\r\n", static_cast<int>(length));
  ServerResponse response;
  return Transact(line, length, &response);
}

int32_t ServerLink::SendQuickTestResults(const char* const* lines, int32_t count,
                                         uint64_t device_id) {
  char line[kResultLineSize];
  size_t length = BuildResultLine("qtest", lines, count, device_id, line, sizeof line);
  if (length == 0) return kServerLineTooLong;
  ServerResponse response;
  return Transact(line, length, &response);
}

int32_t ServerLink::SendCalibration(CalReportEntry* entries, uint64_t device_id) {
  char line[kCalLineSize];
  size_t length = BuildCalibrationLine(entries, device_id, line, sizeof line);
  // Calibration uses the smaller kCalLineSize buffer, with the same refusal of a line that does
  // not fit.
  if (length == 0) return kServerLineTooLong;
  ServerResponse response;
  return Transact(line, length, &response);
}

}  // namespace provar
