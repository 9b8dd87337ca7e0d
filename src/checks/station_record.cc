/*
 * Builds the shared opening of a station record. FormatAscTime turns the current UTC time into
 * asctime's fixed layout, and BeginStationRecord copies the heading, then appends the time line
 * and the version and jig lines. Each appended line ends in CR LF except the time line, whose only
 * line end is the line feed inside the formatted time.
 */
#include "src/checks/station_record.h"

#include <cstdint>
#include <ctime>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/text.h"

namespace provar {
namespace {

// The calendar time in the layout of the C library's asctime: "Wed Jun 30 21:49:08 1993\n",
// built here so that it is bounded and does not depend on the locale.
void FormatAscTime(int64_t seconds, char* out, size_t capacity) {
  static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  if (!clock::UtcTime(seconds, &utc) || utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 ||
      utc.tm_mon > 11) {
    text::Copy(out, capacity, "???\n");
    return;
  }
  // "%3d" pads the day to three places, so "Jun 30" and "Jun  5" have the same width; tm_year
  // counts from 1900, so 93 prints as 1993.
  text::Format(out, capacity, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[utc.tm_wday],
               kMonths[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
               1900 + utc.tm_year);
}

}  // namespace

void BeginStationRecord(const TestContext* ctx, const char* heading, char* record,
                        size_t capacity) {
  double library_version = 0.0;
  BRX_ReadLibraryConfigS("BRX_LIBRARY_VERSION", &library_version);
  char when[64];
  FormatAscTime(clock::NowSeconds(), when, sizeof when);

  // Copy starts the record afresh, so anything already in the buffer is overwritten rather than
  // extended.
  text::Copy(record, capacity, heading);
  text::Append(record, capacity, "  Time of test (UTC): %s", when);
  text::Append(record, capacity, "  BRX Version: %0.04f\r\n", library_version);
  text::Append(record, capacity, "  ProvarK4 Version: %0.04f\r\n", kModuleVersion);
  text::Append(record, capacity, "  Jig type: %i\r\n", ctx->jig_type);
  text::Append(record, capacity, "  Jig code: %i\r\n", ctx->jig_code);
  text::Append(record, capacity, "  Firmware Version: %0.04f\r\n", ctx->firmware_version);
  text::Append(record, capacity, "  Bootstrap Version: %0.04f\r\n", ctx->bootstrap_version);
}

}  // namespace provar
