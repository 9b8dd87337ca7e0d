// One entry of a calibration upload: a name (or "name: text" carrying its own value) and a value.
#pragma once

namespace provar {

struct CalReportEntry {
  char* text;  // cut in place at its first CR or LF when sent
  double value;
};

// A calibration upload always carries exactly this many entries.
inline constexpr int kCalReportEntries = 43;

}  // namespace provar
