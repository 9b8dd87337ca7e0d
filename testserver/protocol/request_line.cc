/*
 * Reads one station request line into a Request: its first word chooses a login, a bare serial or
 * mac request, or an upload. An upload carries a hex device number and a braced body, which is cut
 * at ';' into result rows or calibration entries. Answers go back out as a three-digit status and,
 * optionally, one hex field.
 */
#include "testserver/protocol/request_line.h"

#include <cstdio>

#include "common/status_names.h"

namespace provar::testserver {
namespace {

constexpr std::string_view kSeparator = " : ";

bool IsKnownStatus(std::string_view status) {
  for (std::string_view name : kStatusNames) {
    if (status == name) return true;
  }
  return false;
}

// Only ' ' separates words, so a tab stays inside a word. Leading, trailing and repeated spaces
// give no empty words: "  ID  a " yields {"ID", "a"}.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each digit shifts the value four bits, so the caller's limit of 16 digits keeps it within 64
// bits. "1aF" gives 0x1AF, which is 431.
uint64_t HexValue(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<uint64_t>(c - '0');
    if (c >= 'a' && c <= 'f') value |= static_cast<uint64_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') value |= static_cast<uint64_t>(c - 'A' + 10);
  }
  return value;
}

// "ID <module> <version> QRZW:<code> PW:<password>"
bool ParseLogin(std::string_view line, LoginRequest* login) {
  std::vector<std::string_view> words = SplitWords(line);
  // The prefix checks accept an empty code or password, as in a last word of just "PW:".
  if (words.size() != 5 || words[0] != "ID") return false;
  if (words[3].substr(0, 5) != "QRZW:" || words[4].substr(0, 3) != "PW:") return false;
  login->module = words[1];
  login->version = words[2];
  login->station_code = words[3].substr(5);
  login->password = words[4].substr(3);
  return true;
}

// "<word> 0x<1 to 16 hex digits> {<body>}"
bool ParseUpload(std::string_view line, std::string_view word, Upload* upload) {
  // ParseRequest took `word` from the line's start, so what follows must be exactly one space and
  // "0x". "test 0x1F {a : OK : b}  " gives device 31 and the body "a : OK : b" once the trailing
  // blanks are trimmed.
  std::string_view rest = line.substr(word.size());
  if (rest.substr(0, 3) != " 0x" && rest.substr(0, 3) != " 0X") return false;
  rest.remove_prefix(3);
  size_t digits = 0;
  while (digits < rest.size() && IsHexDigit(rest[digits])) ++digits;
  if (digits == 0 || digits > 16) return false;
  upload->device = HexValue(rest.substr(0, digits));
  rest.remove_prefix(digits);
  if (rest.substr(0, 2) != " {") return false;
  rest.remove_prefix(2);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty() || rest.back() != '}') return false;
  rest.remove_suffix(1);
  upload->rows =
      upload->kind == UploadKind::kCalibration ? ParseCalibrationRows(rest) : ParseResultRows(rest);
  upload->line = line;
  return true;
}

// N semicolons give N+1 pieces, empty ones included: "a;;b" gives "a", "", "b". An empty body
// gives none. For the last piece, substr with npos takes the rest.
std::vector<std::string_view> SplitPieces(std::string_view body) {
  std::vector<std::string_view> pieces;
  if (body.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    size_t end = body.find(';', start);
    pieces.push_back(body.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace

const char* UploadWord(UploadKind kind) {
  switch (kind) {
    case UploadKind::kTest:
      return "test";
    case UploadKind::kQuickTest:
      return "qtest";
    case UploadKind::kCalibration:
      return "cal";
  }
  return "?";
}

std::vector<UploadRow> ParseResultRows(std::string_view body) {
  std::vector<UploadRow> rows;
  for (std::string_view piece : SplitPieces(body)) {
    size_t first = piece.find(kSeparator);
    // The status lies between the first two separators. The details are everything after the
    // second, so they may still hold " : ".
    size_t second = first == std::string_view::npos
                        ? std::string_view::npos
                        : piece.find(kSeparator, first + kSeparator.size());
    std::string_view status;
    if (second != std::string_view::npos) {
      status = piece.substr(first + kSeparator.size(), second - first - kSeparator.size());
    }
    // A leading piece that is not a row becomes a row of its own, with its whole text as the name.
    // Later ones are joined to the previous details with the ';' that split them.
    if (second == std::string_view::npos || !IsKnownStatus(status)) {
      if (!rows.empty()) {
        rows.back().details += ';';
        rows.back().details += piece;
      } else {
        rows.push_back(UploadRow{std::string(piece), "", "", ""});
      }
      continue;
    }
    rows.push_back(UploadRow{std::string(piece.substr(0, first)), std::string(status),
                             std::string(piece.substr(second + kSeparator.size())), ""});
  }
  return rows;
}

std::vector<UploadRow> ParseCalibrationRows(std::string_view body) {
  std::vector<UploadRow> rows;
  for (std::string_view piece : SplitPieces(body)) {
    // Only the first colon splits. Without one, the whole piece is the name and the value stays
    // empty.
    size_t colon = piece.find(':');
    UploadRow row;
    row.name = piece.substr(0, colon);
    if (colon != std::string_view::npos) {
      std::string_view value = piece.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      row.value = value;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Request ParseRequest(std::string_view line) {
  Request request;
  // A line without a space is its own word. Any word not matched below leaves the request
  // kUnknown.
  std::string_view word = line.substr(0, line.find(' '));
  if (word == "ID") {
    request.kind = ParseLogin(line, &request.login) ? RequestKind::kLogin : RequestKind::kMalformed;
  } else if (word == "serial" || word == "mac") {
    // serial and mac take no arguments, though trailing spaces are still accepted.
    bool alone = SplitWords(line).size() == 1;
    request.kind = !alone             ? RequestKind::kMalformed
                   : word == "serial" ? RequestKind::kSerial
                                      : RequestKind::kMac;
  } else if (word == "test" || word == "qtest" || word == "cal") {
    request.upload.kind = word == "test"    ? UploadKind::kTest
                          : word == "qtest" ? UploadKind::kQuickTest
                                            : UploadKind::kCalibration;
    request.kind =
        ParseUpload(line, word, &request.upload) ? RequestKind::kUpload : RequestKind::kMalformed;
  }
  return request;
}

std::string FormatAnswer(int status) {
  char text[32];
  std::snprintf(text, sizeof text, "%03d\r\n", status);
  return text;
}

// The field is zero-padded to min_digits: status 200, field 0x1A, min_digits 4 gives "200
// 001A\r\n".
std::string FormatAnswer(int status, uint64_t field, int min_digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%03d %0*llX\r\n", status, min_digits,
                static_cast<unsigned long long>(field));
  return text;
}

}  // namespace provar::testserver
