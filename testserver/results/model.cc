/*
 * Judges calibration constants against tolerance windows, turns summed values into per-constant
 * statistics and Cpk grades, maps plan words to labels, and counts the line's days. FinishStats
 * expects a ConstantStats whose low and high are already set. LoadLineZone samples the system's
 * tzdata once into LineZone's offset list. OffsetAt, Day, DayStart and TimeText then read only
 * that list and never touch TZ. DayText and ParseDay convert day numbers, counted from 1970-01-01,
 * to and from "YYYY-MM-DD".
 */
#include "testserver/results/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "common/calibration_table.h"

namespace provar::testserver {

// Built once by a static initializer and shared afterwards. Each window reaches tolerance times
// the nominal's magnitude to both sides: nominal -2 with tolerance 0.1 gives -2.2 to -1.8.
const std::vector<ConstantWindow>& ConstantWindows() {
  static const std::vector<ConstantWindow> windows = [] {
    std::vector<ConstantWindow> out;
    for (int i = 0; i < kCalibrationConstantCount; ++i) {
      const CalibrationConstantEntry& entry = kCalibrationConstants[i];
      ConstantWindow w;
      w.position = i;
      w.name = entry.name;
      w.nominal = entry.nominal;
      const double span = entry.tolerance * std::fabs(entry.nominal);
      // The DAC offsets are judged by size alone: the window is centred on zero.
      const double centre = (i == kConstDac0Offset || i == kConstDac1Offset) ? 0.0 : entry.nominal;
      w.low = centre - span;
      w.high = centre + span;
      w.hr = i >= kConstHrFirst && i <= kConstHrLast;
      out.push_back(w);
    }
    return out;
  }();
  return windows;
}

// Example: mean 5, window 0 to 12 and sigma 1 give min(7, 5) / 3 = 1.67. FinishStats calls this
// only with a positive sigma.
double Cpk(double mean, double sigma, double low, double high) {
  return std::fmin(high - mean, mean - low) / (3.0 * sigma);
}

// Cpk reads s->low and s->high, so the caller must set them first. Example with shift 10 and
// values 10.1 and 9.9: sum 0, sum_squares 0.02, mean 10, variance 0.02 / 1, sigma about 0.141. A
// variance that rounding makes slightly negative gives sigma 0, which leaves has_cpk false.
void FinishStats(int64_t count, double sum, double sum_squares, double shift, ConstantStats* s) {
  s->count = count;
  s->has_cpk = false;
  if (count <= 0) return;
  const double n = static_cast<double>(count);
  const double mean_shifted = sum / n;
  s->mean = shift + mean_shifted;
  s->sigma = 0;
  if (count > 1) {
    const double variance = (sum_squares - n * mean_shifted * mean_shifted) / (n - 1);
    s->sigma = variance > 0 ? std::sqrt(variance) : 0;
  }
  if (count > 1 && s->sigma > 0) {
    s->has_cpk = true;
    s->cpk = Cpk(s->mean, s->sigma, s->low, s->high);
  }
}

// Example: window 0 to 10 with values from 1 to 8 gives min(1, 2) / 10 = 0.1. An empty, reversed
// or NaN width gives 0.
double WindowRoom(const ConstantStats& s) {
  const double width = s.high - s.low;
  if (!(width > 0)) return 0;
  return std::min(s.min - s.low, s.high - s.max) / width;
}

// Example: 1.2 is at least 1.0 but below 1.33, so it grades kMarginal.
CpkGrade GradeCpk(double cpk) {
  if (cpk < kCpkIncapable) return CpkGrade::kIncapable;
  if (cpk < kCpkMarginal) return CpkGrade::kMarginal;
  return CpkGrade::kCapable;
}

std::string PlanLabel(const std::string& plan) {
  if (plan == "test") return "calibration";
  if (plan == "qtest") return "final";
  return plan;
}

std::string PlanWord(const std::string& label) {
  if (label == "calibration") return "test";
  if (label == "final") return "qtest";
  return label;
}

// upper_bound finds the first entry starting after time_ms, so the entry before it applies,
// including one that starts exactly at time_ms. Before the first entry, or with no entries (UTC),
// the offset is 0.
int64_t LineZone::OffsetAt(int64_t time_ms) const {
  auto after = std::upper_bound(offsets.begin(), offsets.end(), time_ms,
                                [](int64_t t, const auto& entry) { return t < entry.first; });
  return after == offsets.begin() ? 0 : std::prev(after)->second;
}

int64_t LineZone::Day(int64_t time_ms) const {
  int64_t local = time_ms + OffsetAt(time_ms);
  // Floor division puts local instants before the epoch on negative days: local -1 gives day -1,
  // not 0.
  return local >= 0 ? local / kDayMs : (local - kDayMs + 1) / kDayMs;
}

int64_t LineZone::DayStart(int64_t day) const {
  // The offset at the start can differ from the one just before it; two rounds settle it.
  int64_t start = day * kDayMs - OffsetAt(day * kDayMs);
  start = day * kDayMs - OffsetAt(start);
  // If the result still falls on the previous local day, it is moved one hour later.
  return Day(start) < day ? start + 3600000 : start;
}

std::string LineZone::TimeText(int64_t time_ms) const {
  int64_t local = time_ms + OffsetAt(time_ms);
  // Shifting by the offset and formatting with gmtime_r yields the zone's wall-clock fields;
  // negative times round down to the whole second.
  std::time_t seconds = static_cast<std::time_t>(local >= 0 ? local / 1000 : (local - 999) / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

namespace {

// Keeps the zoneinfo path inside its directory: no leading slash, no "..", and only letters,
// digits and / _ - +.
bool ZoneNameShape(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '/' || name.find("..") != std::string::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
           c == '+';
  });
}

int64_t OffsetSeconds(std::time_t t) {
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts.tm_gmtoff;
}

}  // namespace

// The zone is reset first, so on failure it is plain UTC with no offsets.
bool LoadLineZone(const std::string& name, LineZone* zone, std::string* error) {
  *zone = LineZone{};
  if (name == "UTC" || name == "Etc/UTC") return true;
  // An unknown name in TZ silently means UTC: look for the zone's file first.
  struct stat info {};
  const std::string file = "/usr/share/zoneinfo/" + name;
  if (!ZoneNameShape(name) || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "time_zone \"" + name +
             "\" is no time zone of this system (an IANA name such as "
             "Asia/Shanghai)";
    return false;
  }
  // TZ is process-wide, so its value is copied before the change and restored afterwards, or
  // removed if it was unset.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", (":" + name).c_str(), 1);
  ::tzset();
  constexpr std::time_t kFrom = 946684800;    // 2000-01-01
  constexpr std::time_t kUntil = 4102444800;  // 2100-01-01
  constexpr std::time_t kStep = 6 * 3600;     // offsets never change twice within six hours
  int64_t offset = OffsetSeconds(kFrom);
  // The first entry starts at time 0, so instants before 2000 take the offset in force at 2000.
  zone->offsets.push_back({int64_t{0}, offset * 1000});
  for (std::time_t t = kFrom; t < kUntil; t += kStep) {
    int64_t next = OffsetSeconds(t + kStep);
    if (next == offset) continue;
    // The first second with the new offset.
    std::time_t low = t, high = t + kStep;
    // The loop keeps low at the old offset and high at the new one; once they are one second
    // apart, high is the first second of the change.
    while (high - low > 1) {
      std::time_t mid = low + (high - low) / 2;
      (OffsetSeconds(mid) == offset ? low : high) = mid;
    }
    zone->offsets.push_back({static_cast<int64_t>(high) * 1000, next * 1000});
    offset = next;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  zone->name = name;
  return true;
}

std::string DayText(int64_t day) {
  std::time_t seconds = static_cast<std::time_t>(day * 86400);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return text;
}

bool ParseDay(const std::string& text, int64_t* day) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // Exactly three fields must be read: a character after the day makes sscanf return 4, so
  // trailing text is rejected.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1970) return false;
  std::tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = m - 1;
  parts.tm_mday = d;
  std::time_t seconds = timegm(&parts);
  *day = static_cast<int64_t>(seconds) / 86400;
  // timegm normalizes impossible dates, and the round trip rejects them: "2023-02-30" becomes
  // 2023-03-02 and no longer matches. Unpadded text such as "2023-2-3" fails the same way. *day is
  // written even when false is returned.
  return DayText(*day) == text.substr(0, 10);
}

}  // namespace provar::testserver
