/*
 * Checks a parsed upload against the form a station builds before it is stored. CheckUpload
 * chooses by kind. A calibration upload must hold exactly the table's constants in order, each
 * with a number, then the two meter entries by name. A result upload needs a name and a known
 * status name on every row, and the ";"-separated pieces inside each row's details are scanned for
 * embedded rows with an unknown status. On failure, *reason names the row and false is returned.
 */
#include "testserver/protocol/upload_check.h"

#include <string_view>

#include "common/calibration_table.h"
#include "common/status_names.h"

namespace provar::testserver {
namespace {

constexpr std::string_view kSeparator = " : ";
constexpr std::string_view kMeterNames[] = {"Meter Name", "Meter Serial"};

bool IsStatusName(std::string_view status) {
  for (std::string_view name : kStatusNames) {
    if (status == name) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A value as the station prints it: "%.09f" of a double, so an optional minus, digits, and
// optionally a point and digits; "nan" and "inf" stand for values a failed measurement leaves.
bool IsNumber(std::string_view text) {
  // The minus is taken before the nan and inf test, so "-nan" and "-inf" pass; "-0.500000000"
  // passes, while "3.", ".5" and "1e5" fail.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text == "nan" || text == "inf") return true;
  size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  size_t fraction = ++i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i > fraction && i == text.size();
}

// A piece "name : word : ..." whose word is no status name: a row the station cannot have sent.
bool LooksLikeRowWithUnknownStatus(std::string_view piece) {
  // A separator at position 0 means an empty name, so the piece is not read as a row.
  size_t first = piece.find(kSeparator);
  if (first == std::string_view::npos || first == 0) return false;
  size_t start = first + kSeparator.size();
  size_t second = piece.find(kSeparator, start);
  if (second == std::string_view::npos) return false;
  std::string_view word = piece.substr(start, second - start);
  // A word containing a space reads as prose, so the piece is not treated as a row.
  return word.find(' ') == std::string_view::npos && !IsStatusName(word);
}

bool CheckResultRows(const Upload& upload, std::string* reason) {
  for (size_t i = 0; i < upload.rows.size(); ++i) {
    const UploadRow& row = upload.rows[i];
    // One-based, for the messages only.
    std::string number = std::to_string(i + 1);
    if (row.name.empty() || !IsStatusName(row.status)) {
      *reason = "row " + number + " has no status name of the station";
      return false;
    }
    // Pieces after a ";" continue the details unless they read as a row of their own.
    std::string_view details = row.details;
    // Each ";" starts a piece that runs to the next ";" or the end; details "3 V; R2 : BAD : 1"
    // yield " R2 : BAD : 1", which is refused unless BAD is a status name.
    for (size_t cut = details.find(';'); cut != std::string_view::npos;
         cut = details.find(';', cut + 1)) {
      std::string_view piece = details.substr(cut + 1);
      piece = piece.substr(0, piece.find(';'));
      if (LooksLikeRowWithUnknownStatus(piece)) {
        *reason = "a row after row " + number + " has an unknown status";
        return false;
      }
    }
  }
  return true;
}

bool CheckCalibrationRows(const Upload& upload, std::string* reason) {
  // The two extra entries are "Meter Name" and "Meter Serial" after the constants.
  constexpr size_t kEntries = kCalibrationConstantCount + 2;
  if (upload.rows.size() != kEntries) {
    *reason = "calibration upload has " + std::to_string(upload.rows.size()) + " entries, not " +
              std::to_string(kEntries);
    return false;
  }
  for (int i = 0; i < kCalibrationConstantCount; ++i) {
    const UploadRow& row = upload.rows[static_cast<size_t>(i)];
    if (row.name != kCalibrationConstants[i].name) {
      *reason = "calibration entry " + std::to_string(i + 1) + " is not \"" +
                kCalibrationConstants[i].name + "\"";
      return false;
    }
    if (!IsNumber(row.value)) {
      *reason = "calibration entry \"" + row.name + "\" has no number";
      return false;
    }
  }
  // The meter entries are checked only by name; their values may hold anything.
  for (size_t m = 0; m < 2; ++m) {
    if (upload.rows[kCalibrationConstantCount + m].name != kMeterNames[m]) {
      *reason = "calibration entry " + std::to_string(kCalibrationConstantCount + m + 1) +
                " is not \"" + std::string(kMeterNames[m]) + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckUpload(const Upload& upload, std::string* reason) {
  return upload.kind == UploadKind::kCalibration ? CheckCalibrationRows(upload, reason)
                                                 : CheckResultRows(upload, reason);
}

}  // namespace provar::testserver
