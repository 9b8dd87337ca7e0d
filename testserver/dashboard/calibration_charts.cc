/*
 * Keeps each constant's value series and drawn charts from one request to the next. Refresh must
 * run first on every request. It clears every drawing when the zone changes, then reads the
 * database's newest-calibration mark. Only when that mark differs does it read each series again,
 * and it clears the drawing of any constant whose points changed. Charts then draws a constant on
 * first request and keeps the text until its series changes. Series and Charts index constants_ by
 * position, so they need Refresh to have sized it.
 */
#include "testserver/dashboard/calibration_charts.h"

#include "testserver/dashboard/svg_chart.h"

namespace provar::testserver {

bool CalibrationCharts::Refresh(ResultsQueries* queries, const LineZone& zone) {
  if (zone.name != zone_.name || zone.offsets != zone_.offsets) {
    zone_ = zone;
    for (Constant& c : constants_) c.has_charts = false;
  }
  // The mark before the series: a record stored between the two reads moves the mark again by
  // the next request, where the other order would keep the series without it for good.
  CalibrationsMark mark;
  if (!queries->NewestCalibrations(&mark)) return false;
  if (current_ && mark == mark_) return true;
  current_ = false;
  constants_.resize(ConstantWindows().size());
  std::vector<SeriesPoint> points;
  for (const ConstantWindow& w : ConstantWindows()) {
    // A failed read leaves current_ false, so the next Refresh reads everything again even if the
    // mark has not moved.
    if (!queries->Series(w.position, kCalibrationSeriesPoints, &points)) return false;
    Constant& c = constants_[static_cast<size_t>(w.position)];
    if (points != c.points) {
      c.points.swap(points);
      c.has_charts = false;
    }
  }
  mark_ = mark;
  current_ = true;
  return true;
}

const std::vector<SeriesPoint>& CalibrationCharts::Series(int position) const {
  return constants_[static_cast<size_t>(position)].points;
}

const std::string& CalibrationCharts::Charts(const ConstantWindow& w) {
  Constant& c = constants_[static_cast<size_t>(w.position)];
  if (c.has_charts) return c.charts;
  std::vector<double> values;
  std::vector<TimePoint> in_time;
  values.reserve(c.points.size());
  in_time.reserve(c.points.size());
  // The points arrive newest first; walking them backwards feeds both charts oldest to newest.
  for (auto p = c.points.rbegin(); p != c.points.rend(); ++p) {
    values.push_back(p->value);
    in_time.push_back(TimePoint{p->time_ms, p->value});
  }
  const std::string id = "c" + std::to_string(w.position);
  c.charts = Histogram("histogram-" + id, values, w.low, w.high);
  c.charts += ControlChart("control-" + id, in_time, w.low, w.high,
                           [&](int64_t t) { return zone_.TimeText(t).substr(5, 11); });
  c.has_charts = true;
  ++drawn_;
  return c.charts;
}

}  // namespace provar::testserver
