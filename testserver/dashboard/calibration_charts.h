// The calibration page's series of latest values and their charts, kept from one request to the
// next. At a million runs, reading the series and drawing their two charts per constant was most
// of the page's time, though they change only when a calibration is stored. Each request reads
// the mark of the newest calibration records (a few index reads); only when it moved are the
// series read again, and only a constant whose series changed is drawn again. The mark comes from
// the database, not from this process, so records stored by another server on the same database
// show on the next request too.
#pragma once

#include <string>
#include <vector>

#include "testserver/results/queries.h"

namespace provar::testserver {

// The histogram and control chart of a constant show this many of its latest values.
inline constexpr int kCalibrationSeriesPoints = 500;

class CalibrationCharts {
 public:
  // Brings the series up to what the database holds now; the charts write times in `zone`.
  bool Refresh(ResultsQueries* queries, const LineZone& zone);
  // The latest judged values of the constant at `position`, newest first.
  const std::vector<SeriesPoint>& Series(int position) const;
  // Its histogram and control chart, drawn when first asked for after a change.
  const std::string& Charts(const ConstantWindow& window);
  // Constants drawn since this object was made, for the tests.
  int drawn() const { return drawn_; }

 private:
  struct Constant {
    std::vector<SeriesPoint> points;
    bool has_charts = false;
    std::string charts;
  };

  bool current_ = false;  // the series were read in full at mark_
  CalibrationsMark mark_;
  LineZone zone_;
  std::vector<Constant> constants_;
  int drawn_ = 0;
};

}  // namespace provar::testserver
