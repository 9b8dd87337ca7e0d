/*
 * Derives the windows and summary figures shown for calibration constants, and converts between
 * day numbers and dates. ConstantWindows builds one window per entry of kCalibrationConstants on
 * its first call. FinishStats turns summed columns into a mean, a sigma and, where it is defined,
 * a Cpk against limits already set in the stats.
 */
#include "testserver/results_model.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "src/checks/calibration_state.h"

namespace provar::testserver {

const std::vector<ConstantWindow>& ConstantWindows() {
  static const std::vector<ConstantWindow> windows = [] {
    std::vector<ConstantWindow> out;
    for (int i = 0; i < kCalibrationConstantCount; ++i) {
      const CalibrationConstantEntry& entry = kCalibrationConstants[i];
      ConstantWindow w;
      w.position = i;
      w.name = entry.name;
      w.nominal = entry.nominal;
      // For example, nominal 2.5 with tolerance 0.02 gives a span of 0.05 and a window from 2.45
      // to 2.55.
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

double Cpk(double mean, double sigma, double low, double high) {
  // For example, mean 2.5, limits 2.45 and 2.55 and sigma 0.01 give 0.05 / 0.03, about 1.67. A
  // mean outside a limit gives a negative value.
  return std::fmin(high - mean, mean - low) / (3.0 * sigma);
}

// s->low and s->high must be set before the call, because Cpk reads them.
void FinishStats(int64_t count, double sum, double sum_squares, double shift, ConstantStats* s) {
  s->count = count;
  s->has_cpk = false;
  if (count <= 0) return;
  const double n = static_cast<double>(count);
  // The sums are of values less shift, which keeps sum_squares − n·mean² from losing precision
  // when values are large beside their spread.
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

std::string DayText(int64_t day) {
  // A day counts days since 1970-01-01 in UTC: day 0 gives 1970-01-01, and day 19723 gives
  // 2024-01-01.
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
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1970) return false;
  std::tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = m - 1;
  parts.tm_mday = d;
  std::time_t seconds = timegm(&parts);
  *day = static_cast<int64_t>(seconds) / 86400;
  // timegm normalises impossible dates, so this round trip refuses them: 2024-02-30 becomes
  // 2024-03-01, which differs from the input.
  return DayText(*day) == text.substr(0, 10);
}

}  // namespace provar::testserver
