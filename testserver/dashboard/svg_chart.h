// Charts drawn on the server as SVG, so a page needs nothing from outside: bar charts (grouped
// series), a Pareto chart (bars and their cumulative share), a histogram with a tolerance window
// and a control chart over time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace provar::testserver {

// Text made safe inside HTML and SVG.
std::string XmlEscape(const std::string& text);

struct BarSeries {
  std::string name;
  std::string color;           // CSS colour
  std::vector<double> values;  // one per label
};

// Grouped bars; values from 0 to y_max, the axis labelled with `unit` ("%", "").
// `links` (one per label, may be empty) make each group a link.
std::string BarChart(const std::string& id, const std::vector<std::string>& labels,
                     const std::vector<BarSeries>& series, double y_max, const std::string& unit,
                     const std::vector<std::string>& links = {});

// Counts highest first, with the cumulative share as a line on a 0-100 % scale at the right.
std::string ParetoChart(const std::string& id, const std::vector<std::string>& labels,
                        const std::vector<int64_t>& counts, const std::vector<std::string>& links);

// Values in bins between the smallest and largest of values and window; the window's ends are
// drawn as red lines.
std::string Histogram(const std::string& id, const std::vector<double>& values, double low,
                      double high);

struct TimePoint {
  int64_t time_ms = 0;
  double value = 0;
};

// Values in time order with their mean, mean ± 3 sigma (dashed) and the window (red). With
// `time_text` the points stand along a time axis labelled by it (first, middle, last).
std::string ControlChart(const std::string& id, const std::vector<TimePoint>& points, double low,
                         double high, const std::function<std::string(int64_t)>& time_text = {});

}  // namespace provar::testserver
