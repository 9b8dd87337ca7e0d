/*
 * Builds each chart as one SVG string on a fixed 600 by 260 canvas, so a page can embed it as it
 * stands. Each public chart works out a value range, maps it to pixels through Scale, and joins
 * markup from the small helpers (Open, YAxis, Line, Text, XLabel, Legend, BarValue) before closing
 * the svg element. Labels, names, links and descriptions pass through XmlEscape. Open gives each
 * chart an accessible label and a description built from its data. Empty input gives a placeholder
 * reading "no data yet".
 */
#include "testserver/dashboard/svg_chart.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

namespace provar::testserver {
namespace {

// The canvas in pixels; with the margins below, the plot area is 480 wide (x 72 to 552) and its
// base lies at y 196, and the charts put its top at kTop + 8 = 24.
constexpr int kWidth = 600;
constexpr int kHeight = 260;
constexpr int kLeft = 72;
// The right margin holds the Pareto chart's percentage labels at x 556; the bottom one holds the
// category labels, slanted ones included, and the caption line at y 252.
constexpr int kRight = 48;
constexpr int kTop = 16;
constexpr int kBottom = 64;
// Bars narrower than this carry no number (the table behind the chart has them all).
constexpr double kValueBarWidth = 18;

// Formats one double with a format chosen by the caller into a 32-byte buffer; snprintf cuts
// longer output short instead of writing past it.
std::string Printf(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Positions in pixels, most of a chart's text: to_chars writes what "%.1f" writes, several times
// faster (a control chart of 500 values writes 2000 of them).
std::string Num(double value) {
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  // to_chars reports an error when the value needs more room than the buffer, as a very large
  // value does; snprintf then writes what fits.
  if (error == std::errc()) return std::string(text, end);
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A value in words, precise enough to tell it from its window's ends.
std::string Precise(double value) {
  char text[32];
  // Six significant digits keep 9.99995 apart from a window end of 10, where Tick's four digits
  // would show both as "10".
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// A short label of an axis value.
std::string Tick(double value) {
  char text[32];
  // %g drops trailing zeros and switches to exponent form for large values: 0.5 gives "0.5",
  // 123456 gives "1.235e+05".
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// A screen reader names the chart by `label` and reads `description`: what the chart shows, in
// words (bounded: a long one ends with "...").
std::string Open(const std::string& id, const std::string& label,
                 const std::string& description = "") {
  // A description over 2000 bytes is cut to its first 2000 and marked with "..."; the desc element
  // and the aria-describedby that points at it by "<id>-desc" are written only when the result is
  // not empty.
  constexpr size_t kLongestDescription = 2000;
  const std::string described = description.size() > kLongestDescription
                                    ? description.substr(0, kLongestDescription) + "..."
                                    : description;
  return "<svg id=\"" + XmlEscape(id) + "\" class=\"chart\" role=\"img\" aria-label=\"" +
         XmlEscape(label) + "\"" +
         (described.empty() ? "" : " aria-describedby=\"" + XmlEscape(id) + "-desc\"") +
         " xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
         " " + std::to_string(kHeight) + "\">" +
         (described.empty()
              ? ""
              : "<desc id=\"" + XmlEscape(id) + "-desc\">" + XmlEscape(described) + "</desc>");
}

// The style is inserted as written, so callers pass whole attribute text such as stroke="#ddd".
std::string Line(double x1, double y1, double x2, double y2, const std::string& style) {
  return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
         Num(y2) + "\" " + style + "/>";
}

// Only the shown text is escaped; the attributes, as with Line's style, are markup written by the
// callers in this file.
std::string Text(double x, double y, const std::string& text, const std::string& attributes) {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" " + attributes + ">" + XmlEscape(text) +
         "</text>";
}

// The plot area from a value range to pixels.
struct Scale {
  double low, high;    // values
  double top, bottom;  // pixels
  // Higher values lie nearer the top: with low 0, high 100, top 24 and bottom 196, the value 50
  // lands at 196 - 0.5 * 172 = 110. An empty or inverted range puts every value on the base line
  // instead of dividing by zero.
  double Y(double v) const {
    if (high <= low) return bottom;
    return bottom - (v - low) / (high - low) * (bottom - top);
  }
};

// Horizontal grid lines with their values at the left.
std::string YAxis(const Scale& s, const std::string& unit) {
  std::string out;
  // Five grid lines at 0, 1/4, 2/4, 3/4 and all of the range; on a count axis from CountAxisTop
  // each step is whole, so top 8 gives 0, 2, 4, 6, 8.
  for (int i = 0; i <= 4; ++i) {
    double v = s.low + (s.high - s.low) * i / 4;
    double y = s.Y(v);
    out += Line(kLeft, y, kWidth - kRight, y, "stroke=\"#ddd\"");
    // The value labels end 6 pixels left of the axis and sit 4 pixels below their grid line.
    out += Text(kLeft - 6, y + 4, Tick(v) + unit, "text-anchor=\"end\" font-size=\"11\"");
  }
  // The vertical axis is drawn last, over the left ends of the grid lines.
  return out + Line(kLeft, s.top, kLeft, s.bottom, "stroke=\"#888\"");
}

// Labels under the plot, slanted when there are many.
std::string XLabel(double x, const std::string& label, size_t count) {
  // Labels over 22 bytes are cut to their first 20 and marked with "..".
  std::string text = label.size() > 22 ? label.substr(0, 20) + ".." : label;
  // Up to 8 labels are written level and centred under their group; more are turned 40 degrees and
  // anchored at their end, so each runs down and left from its group's centre.
  if (count <= 8) {
    return Text(x, kHeight - kBottom + 16, text, "text-anchor=\"middle\" font-size=\"11\"");
  }
  return "<text transform=\"translate(" + Num(x) + "," + Num(kHeight - kBottom + 10) +
         ") rotate(-40)\" text-anchor=\"end\" font-size=\"10\">" + XmlEscape(text) + "</text>";
}

std::string Legend(const std::vector<BarSeries>& series) {
  std::string out;
  double x = kLeft;
  for (const BarSeries& s : series) {
    out +=
        "<rect x=\"" + Num(x) + "\" y=\"2\" width=\"10\" height=\"10\" fill=\"" + s.color + "\"/>";
    out += Text(x + 14, 11, s.name, "font-size=\"11\"");
    // Each entry moves the next one right by 20 pixels plus 7 per byte of its name, a rough width
    // for 11-pixel text; the legend does not wrap.
    x += 20 + 7.0 * static_cast<double>(s.name.size());
  }
  return out;
}

// The top of a count axis: a multiple of the four grid steps, so every grid line is a whole
// count.
double CountAxisTop(int64_t top) {
  // Rounds up to a multiple of 4, never below 4: top 0 gives 4, top 4 gives 4, top 5 gives 8, top
  // 13 gives 16.
  return static_cast<double>(std::max<int64_t>(4, (top + 3) / 4 * 4));
}

std::string Empty(const std::string& id, const std::string& label) {
  // The placeholder has only the label, with no description, and grey text at the canvas centre.
  return Open(id, label) +
         Text(kWidth / 2.0, kHeight / 2.0, "no data yet",
              "text-anchor=\"middle\" fill=\"#595959\"") +
         "</svg>";
}

}  // namespace

std::string XmlEscape(const std::string& text) {
  std::string out;
  // Escapes the five characters that start markup or end a quoted attribute, so the result fits
  // between tags and inside single- or double-quoted attribute values.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Stored texts may hold any byte: control bytes are not shown, 8-bit bytes are taken as
        // the characters of the same number.
        if (static_cast<unsigned char>(c) < 0x20) {
          // A tab or newline becomes a space as well: "a\tb" gives "a b".
          out += ' ';
        } else if (static_cast<unsigned char>(c) >= 0x80) {
          // Byte 0xE9, for example, becomes "&#233;".
          out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A bar's value written above it, when the bar is wide enough to carry it.
std::string BarValue(double x, double width, double y, const std::string& text) {
  // A bar drawn narrower than 18 pixels gets no number; otherwise the text is centred on the bar
  // with its baseline 3 pixels above the bar's top.
  if (width < kValueBarWidth) return "";
  return Text(x + width / 2, y - 3, text,
              "class=\"bar-value\" font-size=\"10\" text-anchor=\"middle\" fill=\"#222\"");
}

std::string BarChart(const std::string& id, const std::vector<std::string>& labels,
                     const std::vector<BarSeries>& series, double y_max, const std::string& unit,
                     const std::vector<std::string>& links) {
  if (labels.empty() || series.empty()) return Empty(id, "bar chart");
  Scale s{0, y_max, kTop + 8.0, static_cast<double>(kHeight - kBottom)};
  std::string description;
  // The description gives every group in words, and a series missing a value counts it as 0, as in
  // "Mon: pass 95%, fail 5%; Tue: ...".
  for (size_t i = 0; i < labels.size(); ++i) {
    description += (i ? "; " : "") + labels[i] + ":";
    for (size_t k = 0; k < series.size(); ++k) {
      const double v = i < series[k].values.size() ? series[k].values[i] : 0;
      description += (k ? ", " : " ") + series[k].name + " " + Tick(v) + unit;
    }
  }
  std::string out = Open(id, "bar chart", description) + YAxis(s, unit) + Legend(series);
  // Each label gets an equal share of the 480-pixel plot, and its bars fill at most 80 % of that
  // share, each at most 28 wide: 4 labels and 2 series give groups of 120 and bars of 28, while 20
  // labels and 3 series give groups of 24 and bars of 6.4.
  const double group = static_cast<double>(kWidth - kLeft - kRight) / labels.size();
  const double bar = std::min(28.0, group * 0.8 / series.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    // The bars of a group are centred in it: in a group of 120 with two bars of 28, the first
    // starts 32 pixels into the group.
    const double start = kLeft + group * i + (group - bar * series.size()) / 2;
    std::string bars;
    for (size_t k = 0; k < series.size(); ++k) {
      double v = i < series[k].values.size() ? series[k].values[i] : 0;
      // Only the drawing is clamped to 0..y_max; the title and the number above the bar show the
      // value itself. A bar is at least 1 pixel high, so a zero still shows as a line on the base.
      double y = s.Y(std::clamp(v, 0.0, y_max));
      // Percent values are written whole, others with four significant digits; each rect is bar -
      // 1 wide, leaving a 1-pixel gap between neighbours, and BarValue is given that same drawn
      // width.
      bars +=
          "<rect class=\"bar\" x=\"" + Num(start + bar * k) + "\" y=\"" + Num(y) + "\" width=\"" +
          Num(bar - 1) + "\" height=\"" + Num(std::max(1.0, s.bottom - y)) + "\" fill=\"" +
          series[k].color + "\"><title>" +
          XmlEscape(labels[i] + " " + series[k].name + ": " + Tick(v) + unit) + "</title></rect>" +
          BarValue(start + bar * k, bar - 1, y, Printf(unit == "%" ? "%.0f" : "%.4g", v) + unit);
    }
    // When a label has a non-empty link, all its bars are wrapped in one anchor, so a click on any
    // of them follows it; the label under the group stays outside the link.
    out += i < links.size() && !links[i].empty()
               ? "<a href=\"" + XmlEscape(links[i]) + "\">" + bars + "</a>"
               : bars;
    out += XLabel(kLeft + group * (i + 0.5), labels[i], labels.size());
  }
  return out + "</svg>";
}

std::string ParetoChart(const std::string& id, const std::vector<std::string>& labels,
                        const std::vector<int64_t>& counts, const std::vector<std::string>& links) {
  // Draws the counts in the order given; the left axis comes from the largest count, and the
  // right-hand scale from the running sum as a share of the total.
  if (labels.empty()) return Empty(id, "Pareto chart");
  int64_t total = 0, top = 0;
  for (int64_t c : counts) {
    total += c;
    top = std::max(top, c);
  }
  Scale s{0, CountAxisTop(top), kTop + 8.0, static_cast<double>(kHeight - kBottom)};
  std::string description;
  for (size_t i = 0; i < labels.size(); ++i) {
    description += (i ? "; " : "") + labels[i] + ": " + std::to_string(counts[i]);
  }
  std::string out =
      Open(id, "Pareto chart", description + " (of " + std::to_string(total) + ")") + YAxis(s, "");
  const double group = static_cast<double>(kWidth - kLeft - kRight) / labels.size();
  // One bar per label, 70 % of its group's width and at most 48 pixels, centred in the group.
  const double bar = std::min(48.0, group * 0.7);
  std::string cumulative;
  int64_t sum = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    const double x = kLeft + group * i + (group - bar) / 2;
    const double y = s.Y(static_cast<double>(counts[i]));
    std::string rect = "<rect class=\"bar\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" +
                       Num(bar) + "\" height=\"" + Num(std::max(1.0, s.bottom - y)) +
                       "\" fill=\"#c0392b\"><title>" +
                       XmlEscape(labels[i] + ": " + std::to_string(counts[i])) + "</title></rect>" +
                       BarValue(x, bar, y, std::to_string(counts[i]));
    // A bar that has an entry in links is wrapped in an anchor to it.
    out += i < links.size() ? "<a href=\"" + XmlEscape(links[i]) + "\">" + rect + "</a>" : rect;
    out += XLabel(kLeft + group * (i + 0.5), labels[i], labels.size());
    sum += counts[i];
    // The running share spans the full plot height: counts 6, 3, 1 put the line's points at 60 %,
    // 90 % and 100 %, the last at the plot's top. With a total of 0, every point sits on the base.
    const double share = total ? 100.0 * sum / total : 0;
    const double cy = s.bottom - share / 100 * (s.bottom - s.top);
    if (i) cumulative += ' ';
    // Each point of the line sits above the centre of its bar.
    cumulative += Num(kLeft + group * (i + 0.5)) + "," + Num(cy);
  }
  out += "<polyline class=\"cumulative\" points=\"" + cumulative +
         "\" fill=\"none\" stroke=\"#2c3e50\" stroke-width=\"2\"/>";
  // These labels, 4 pixels right of the plot, belong to the cumulative line, not to the count axis
  // on the left.
  for (int p = 0; p <= 100; p += 25) {
    out += Text(kWidth - kRight + 4, s.bottom - p / 100.0 * (s.bottom - s.top) + 4,
                std::to_string(p) + "%", "font-size=\"11\"");
  }
  return out + "</svg>";
}

std::string Histogram(const std::string& id, const std::vector<double>& values, double low,
                      double high) {
  if (values.empty()) return Empty(id, "histogram");
  auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  // The binned range spans both the values and the window, widened by 5 % of its width on each
  // side: values 1 to 9 with window 0 to 10 give 0 to 10, then -0.5 to 10.5.
  double lo = std::min(*min_it, low), hi = std::max(*max_it, high);
  const double pad = (hi - lo) * 0.05 + 1e-300;
  lo -= pad;
  hi += pad;
  constexpr int kBins = 40;
  std::vector<int64_t> bins(kBins, 0);
  for (double v : values) {
    // A value's bin is its position in the range times 40, clamped so that rounding at either end
    // still lands in bins 0 to 39.
    int b = static_cast<int>((v - lo) / (hi - lo) * kBins);
    ++bins[static_cast<size_t>(std::clamp(b, 0, kBins - 1))];
  }
  const int64_t top = *std::max_element(bins.begin(), bins.end());
  // The count axis is scaled to the fullest bin, rounded up by CountAxisTop.
  Scale s{0, CountAxisTop(top), kTop + 8.0, static_cast<double>(kHeight - kBottom)};
  const double plot = kWidth - kLeft - kRight;
  auto x_of = [&](double v) { return kLeft + (v - lo) / (hi - lo) * plot; };
  // Only values strictly outside the window are counted for the description; a value on either end
  // counts as inside.
  const int64_t outside =
      std::count_if(values.begin(), values.end(), [&](double v) { return v < low || v > high; });
  std::string out =
      Open(id, "histogram",
           std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") + " from " +
               Precise(*min_it) + " to " + Precise(*max_it) + "; window " + Precise(low) + " to " +
               Precise(high) + "; " + std::to_string(outside) + " outside it") +
      YAxis(s, "");
  for (int b = 0; b < kBins; ++b) {
    // Empty bins draw nothing; each bin's slot is 480 / 40 = 12 pixels, drawn 11 wide.
    if (bins[static_cast<size_t>(b)] == 0) continue;
    const double y = s.Y(static_cast<double>(bins[static_cast<size_t>(b)]));
    out += "<rect class=\"bar\" x=\"" + Num(kLeft + plot * b / kBins) + "\" y=\"" + Num(y) +
           "\" width=\"" + Num(plot / kBins - 1) + "\" height=\"" + Num(s.bottom - y) +
           "\" fill=\"#2980b9\"/>";
  }
  for (double edge : {low, high}) {
    out += Line(x_of(edge), s.top, x_of(edge), s.bottom,
                "class=\"window\" stroke=\"#c0392b\" stroke-width=\"2\"");
  }
  // The two window labels sit at different heights, 16 and 30 pixels below the plot, so they do
  // not cover each other when the ends lie close together.
  out += Text(x_of(low), kHeight - kBottom + 16, Tick(low),
              "text-anchor=\"middle\" font-size=\"11\" fill=\"#c0392b\"");
  out += Text(x_of(high), kHeight - kBottom + 30, Tick(high),
              "text-anchor=\"middle\" font-size=\"11\" fill=\"#c0392b\"");
  out += Text(
      kLeft, kHeight - 8,
      "window " + Tick(low) + " to " + Tick(high) + ", " + std::to_string(values.size()) + " units",
      "font-size=\"11\"");
  return out + "</svg>";
}

std::string ControlChart(const std::string& id, const std::vector<TimePoint>& points, double low,
                         double high, const std::function<std::string(int64_t)>& time_text) {
  if (points.empty()) return Empty(id, "control chart");
  double sum = 0;
  for (const TimePoint& p : points) sum += p.value;
  const double mean = sum / points.size();
  double squares = 0;
  for (const TimePoint& p : points) squares += (p.value - mean) * (p.value - mean);
  // Sample standard deviation, dividing by n - 1; a single point gives 0, so both dashed lines
  // fall on the mean.
  const double sigma = points.size() > 1 ? std::sqrt(squares / (points.size() - 1)) : 0;
  // The value axis covers the window, mean ± 3 sigma and every point, then 5 % more on each side,
  // so every line and dot drawn falls within the plot.
  double lo = std::min(low, mean - 3 * sigma), hi = std::max(high, mean + 3 * sigma);
  for (const TimePoint& p : points) {
    lo = std::min(lo, p.value);
    hi = std::max(hi, p.value);
  }
  const double pad = (hi - lo) * 0.05 + 1e-300;
  Scale s{lo - pad, hi + pad, kTop + 8.0, static_cast<double>(kHeight - kBottom)};
  const double plot = kWidth - kLeft - kRight;
  // Along time when the points span some: a quiet week shows as a gap, not as nothing.
  const int64_t first = points.front().time_ms, last = points.back().time_ms;
  // Positions follow time only with a time_text and a span longer than zero; first and last are
  // read from the ends of the vector, so the points are expected in time order. Otherwise they are
  // spaced evenly by index, and a single point sits at the middle, x 72 + 240 = 312.
  const bool by_time = time_text && last > first;
  auto x_at = [&](int64_t t) {
    return kLeft + plot * static_cast<double>(t - first) / static_cast<double>(last - first);
  };
  auto x_of = [&](size_t i) {
    if (by_time) return x_at(points[i].time_ms);
    return points.size() > 1 ? kLeft + plot * i / (points.size() - 1) : kLeft + plot / 2;
  };
  const std::string caption = "mean " + Tick(mean) + ", 3 sigma " + Tick(3 * sigma) + ", window " +
                              Tick(low) + " to " + Tick(high) + ", latest " +
                              std::to_string(points.size()) +
                              (by_time ? " over time" : " in time order");
  std::string out =
      Open(id, "control chart",
           caption + (by_time ? ", from " + time_text(first) + " to " + time_text(last) : "")) +
      YAxis(s, "");
  if (by_time) {
    const double axis = kHeight - kBottom;
    const char* anchors[] = {"start", "middle", "end"};
    for (int k = 0; k < 3; ++k) {
      // Ticks mark the first time, the middle and the last: with first 0 and last 7, the step (7 -
      // 0) / 2 = 3 gives 0, 3 and 3 * 2 + 7 % 2 = 7, the remainder making the third land exactly
      // on last. The start, middle and end anchors keep the outer labels from reaching past the
      // ends of the axis.
      const int64_t t = first + (last - first) / 2 * k + (k == 2 ? (last - first) % 2 : 0);
      out +=
          Line(x_at(t), axis, x_at(t), axis + 5, "class=\"time-tick\" stroke=\"#595959\"") +
          Text(x_at(t), axis + 18, time_text(t),
               std::string("class=\"time\" font-size=\"11\" text-anchor=\"") + anchors[k] + "\"");
    }
  }
  for (double limit : {low, high}) {
    out += Line(kLeft, s.Y(limit), kWidth - kRight, s.Y(limit),
                "class=\"window\" stroke=\"#c0392b\" stroke-width=\"2\"");
  }
  // The mean is a solid green line; the 3-sigma limits below are the same green, dashed.
  out += Line(kLeft, s.Y(mean), kWidth - kRight, s.Y(mean), "stroke=\"#27ae60\"");
  for (double limit : {mean - 3 * sigma, mean + 3 * sigma}) {
    out += Line(kLeft, s.Y(limit), kWidth - kRight, s.Y(limit),
                "stroke=\"#27ae60\" stroke-dasharray=\"4 3\"");
  }
  std::string line;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) line += ' ';
    line += Num(x_of(i)) + "," + Num(s.Y(points[i].value));
  }
  out += "<polyline class=\"series\" points=\"" + line +
         "\" fill=\"none\" stroke=\"#2980b9\" stroke-width=\"1.5\"/>";
  // Dots as well: a single value draws no line.
  for (size_t i = 0; i < points.size(); ++i) {
    out += "<circle class=\"point\" cx=\"" + Num(x_of(i)) + "\" cy=\"" + Num(s.Y(points[i].value)) +
           "\" r=\"2.5\" fill=\"#2980b9\"/>";
  }
  // The caption repeats at the foot of the chart what the description starts with.
  out += Text(kLeft, kHeight - 8, caption, "font-size=\"11\"");
  return out + "</svg>";
}

}  // namespace provar::testserver
