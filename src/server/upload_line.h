// The request lines of the uploads, built into fixed buffers. A line that does not fit its
// buffer whole is refused (length 0): a cut line would store wrong results on the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/server/cal_report_entry.h"

namespace provar {

// Longest row summary and most rows of a run (the runner's limits).
inline constexpr size_t kLongestSummary = 199;
inline constexpr int kMostSummaries = 50;

inline constexpr size_t kIdentityLineSize = 500;
// Both result uploads hold every summary of the fullest run: "qtest " prefix, "0x", 16 digits,
// " {", the summaries with their separators, "}\r\n" and the terminator.
inline constexpr size_t kResultLineSize = 16000;
inline constexpr size_t kCalLineSize = 4096;

static_assert(kResultLineSize >=
                  6 + 2 + 16 + 2 + kMostSummaries * kLongestSummary + (kMostSummaries - 1) + 3 + 1,
              "a result line must hold the fullest run");

// "<word> 0x<16 digits> {line;line;...}\r\n". A count of 0 or less gives no lines. Returns the
// line's length, or 0 when it does not fit `capacity` (terminator included) whole.
size_t BuildResultLine(const char* word, const char* const* lines, int32_t count,
                       uint64_t device_id, char* buf, size_t capacity);

// "cal 0x<16 digits> {entry;entry;...}\r\n" over kCalReportEntries entries: each text cut in
// place at its first CR or LF, followed by ":%.09f" of its value unless it holds a colon.
// Returns the line's length, or 0 when it does not fit whole.
size_t BuildCalibrationLine(CalReportEntry* entries, uint64_t device_id, char* buf,
                            size_t capacity);

}  // namespace provar
