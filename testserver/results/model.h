// The results model: what the server makes of an upload beyond its text.
//
// - A "test" or "qtest" upload is a run: station (the credential it logged in with), plan (the
//   upload word), device serial, time, its rows, and an outcome as the station gives it: a run
//   passes when it has rows and every row is Passed (at the station a Warning fails the run as
//   an Error does). A failed run's first failing row is its first row that is not Passed; its
//   outcome reads "Failed (warning)" when every such row is a Warning, else "Failed".
// - A unit is one device at one station and plan: its first run decides first-pass yield, its
//   latest run final yield; every run after the first is a retest. A run under a default serial
//   (a device never serialized: 0, the devices' default 520010000, an erased 4294967295) is a
//   unit of its own: such runs are of different devices and are never merged.
// - The server sees only what a station uploads: the station's "Update Calibration Log" row,
//   for one, is not among the uploaded rows.
// - A "cal" upload is a calibration record: the 41 named constants with the tolerance window the
//   station's constant table gives each, and the meter's name and serial. The HR constants of a
//   unit without the HR path (all sixteen zero) are not judged and stay out of the statistics,
//   as the station does not judge them either.
// - A day is a day of the line's time zone (time_zone in the configuration, UTC by default):
//   its local midnight to the next. The zone's offsets are kept in the database beside the
//   results, so the report and every page count the same days.
// - A station is told apart by its connection's peer address, named by the configuration
//   (every station logs in with the same compiled-in code).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace provar::testserver {

inline constexpr int64_t kDayMs = 86400000;

// The one row status that does not fail a run, and the outcome labels of a run.
inline constexpr const char* kPassedStatus = "Passed";
inline constexpr const char* kWarningStatus = "Warning";
inline constexpr const char* kOutcomePassed = "Passed";
inline constexpr const char* kOutcomeFailed = "Failed";
inline constexpr const char* kOutcomeFailedWarning = "Failed (warning)";

// Serials a device uploads under before it is serialized; never merged into one unit.
inline constexpr uint64_t kDefaultSerials[] = {0, 520010000, 0xFFFFFFFF};
constexpr bool IsDefaultSerial(uint64_t serial) {
  for (uint64_t s : kDefaultSerials) {
    if (s == serial) return true;
  }
  return false;
}

// A calibration value's text is read as a number only when it is a plain decimal number of at
// most this many characters with a finite value; any other text (nan, inf, over-long, 1e999)
// is kept as sent and judged out of window.
inline constexpr int kLongestNumberText = 40;

// One entry of the station's constant table as the server judges it: the values whose deviation
// from the nominal is within the tolerance, low to high.
struct ConstantWindow {
  int position = 0;
  std::string name;
  double nominal = 0;
  double low = 0;
  double high = 0;
  bool hr = false;  // judged only on units with the HR path
};

// The 41 windows in table order.
const std::vector<ConstantWindow>& ConstantWindows();

// Summary statistics of one constant. sigma is the sample standard deviation (n - 1).
struct ConstantStats {
  int position = 0;
  std::string name;
  int64_t count = 0;
  double mean = 0;
  double sigma = 0;
  double min = 0;
  double max = 0;
  double low = 0;
  double high = 0;
  bool has_cpk = false;  // false with fewer than two values or no spread
  double cpk = 0;
  int64_t outside = 0;      // judged values out of the window, not-numbers included
  int64_t not_numbers = 0;  // judged values whose text is no number (nan, inf, over-long)
};

// Fills count, mean, sigma and Cpk from sums of (value - shift) and their squares; the shift
// (the nominal) keeps the sums small so the variance does not cancel away.
void FinishStats(int64_t count, double sum, double sum_squares, double shift, ConstantStats* s);

// min(high - mean, mean - low) / (3 sigma).
double Cpk(double mean, double sigma, double low, double high);

// How close a constant's values came to its window: the room left between the extreme value and
// the nearer end, as a share of the window's width (negative: a value lay outside). Only for
// statistics with at least one value that is a number.
double WindowRoom(const ConstantStats& s);

// How a Cpk is flagged: below 1.33 a process is not capable enough, below 1.0 it makes faults.
enum class CpkGrade { kCapable, kMarginal, kIncapable };
inline constexpr double kCpkMarginal = 1.33;
inline constexpr double kCpkIncapable = 1.0;
CpkGrade GradeCpk(double cpk);

// The plan as a test engineer names it: "test" is the calibration station's, "qtest" the final
// one's; anything else as it is.
std::string PlanLabel(const std::string& plan);
// "calibration" / "final" (or the word itself) back to the upload word.
std::string PlanWord(const std::string& label);

// The line's time zone as UTC offsets from given instants on, oldest first (no entry: UTC).
// Built once from the system's tzdata; kept in the database so every reader counts the same days.
struct LineZone {
  std::string name = "UTC";
  std::vector<std::pair<int64_t, int64_t>> offsets;  // (from_ms, offset_ms)
  int64_t OffsetAt(int64_t time_ms) const;
  int64_t Day(int64_t time_ms) const;
  // The first instant of `day` (its local midnight).
  int64_t DayStart(int64_t day) const;
  // "YYYY-MM-DD HH:MM:SS" in the zone.
  std::string TimeText(int64_t time_ms) const;
};

// Reads the zone `name` (an IANA name such as "Asia/Shanghai") from the system's tzdata, through
// TZ and localtime_r, once, while the process has a single thread: TZ is process-wide. Offsets
// from 2000 to 2100. False with *error when there is no such zone.
bool LoadLineZone(const std::string& name, LineZone* zone, std::string* error);

// "YYYY-MM-DD" of a day number, and back (false when `text` is no such date), and back (false when
// `text` is no such date).
std::string DayText(int64_t day);
bool ParseDay(const std::string& text, int64_t* day);

}  // namespace provar::testserver
