/*
 * Checks the serial and MAC ranges, then opens the store, picking PostgreSQL or SQLite by the form
 * of the database text. A range problem comes back as one sentence naming the first empty,
 * unusable or overlapping range, and it stops the open before any database is touched.
 */
#include "testserver/store/store_open.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "testserver/store/pg_store.h"
#include "testserver/store/sqlite_store.h"

namespace provar::testserver {
namespace {

std::string RangeText(const ValueRange& range) {
  char text[64];
  // Renders a range as "first-last", e.g. "100-199".
  std::snprintf(text, sizeof text, "%" PRIu64 "-%" PRIu64, range.first, range.last);
  return text;
}

}  // namespace

std::string CheckRanges(const char* what, const std::vector<ValueRange>& ranges) {
  if (ranges.empty()) return std::string("no ") + what + " range";
  // Both databases keep values in signed 64-bit integers.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ValueRange& r = ranges[i];
    // kLimit is 2^63-1, so a range reaching 2^63 is refused, as is one whose first exceeds its
    // last.
    if (r.first > r.last || r.last > kLimit) {
      return std::string(what) + " range " + RangeText(r) + " is not usable";
    }
    // Each range is compared with every earlier one; two closed ranges overlap when each starts no
    // later than the other ends, so 10-20 and 20-30 share 20 and are refused.
    for (size_t j = 0; j < i; ++j) {
      if (r.first <= ranges[j].last && ranges[j].first <= r.last) {
        return std::string(what) + " ranges " + RangeText(ranges[j]) + " and " + RangeText(r) +
               " overlap";
      }
    }
  }
  return {};
}

std::unique_ptr<ResultStore> OpenResultStore(const std::string& db, const StoreOptions& options,
                                             std::string* error) {
  std::string problem = CheckRanges("serial", options.serial_ranges);
  // MAC ranges are checked only when the serial ranges pass, so at most one problem is reported.
  if (problem.empty()) problem = CheckRanges("MAC", options.mac_ranges);
  if (!problem.empty()) {
    *error = problem;
    return nullptr;
  }
  return IsPostgresUri(db) ? OpenPostgresStore(db, options, error)
                           : OpenSqliteStore(db, options, error);
}

}  // namespace provar::testserver
