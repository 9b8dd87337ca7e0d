/*
 * Splits a received program message into header and parameter units, and matches headers against
 * SCPI patterns whose upper-case letters give the short form. SplitProgramMessage cuts at
 * semicolons outside quotes. HeaderMatches compares colon-separated nodes in turn, and NodeMatches
 * accepts either the whole pattern node or its short form, in any case.
 */
#include "bench/meter/scpi_command.h"

#include <cctype>

namespace provar::bench {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// One node of a pattern ("COUNt") against one received node ("coun" or "COUNT").
bool NodeMatches(std::string_view received, std::string_view pattern) {
  // "COUNt" gives "COUN" and "NPLCycles" gives "NPLC"; an all-capital node is its own short form.
  std::string short_form;
  for (char c : pattern) {
    if (std::isupper(static_cast<unsigned char>(c)) ||
        std::isdigit(static_cast<unsigned char>(c))) {
      short_form.push_back(c);
    }
  }
  return EqualNoCase(received, pattern) || EqualNoCase(received, short_form);
}

}  // namespace

std::vector<ScpiUnit> SplitProgramMessage(std::string_view line) {
  std::vector<ScpiUnit> units;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    char c = i < line.size() ? line[i] : ';';
    if (quote) {
      // Only the quote kind that opened closes; the other kind inside is plain text.
      if (c == quote) quote = 0;
      if (i < line.size()) continue;
    } else if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c != ';') continue;
    std::string_view unit = Trim(line.substr(start, i - start));
    start = i + 1;
    // Empty units such as those from ";;" are skipped.
    if (unit.empty()) continue;
    // The header runs to the first whitespace and the rest is trimmed: "VOLT:RANG 10, 1" gives
    // "VOLT:RANG" and "10, 1".
    size_t blank = 0;
    while (blank < unit.size() && !std::isspace(static_cast<unsigned char>(unit[blank]))) ++blank;
    units.push_back(
        ScpiUnit{std::string(unit.substr(0, blank)), std::string(Trim(unit.substr(blank)))});
  }
  return units;
}

bool HeaderMatches(std::string_view header, std::string_view pattern) {
  // A leading colon is optional.
  if (!header.empty() && header.front() == ':') header.remove_prefix(1);
  if (header.empty() || pattern.empty()) return false;
  // Common commands such as "*IDN?" are compared whole, ignoring case.
  if (pattern.front() == '*') return EqualNoCase(header, pattern);
  bool header_query = header.back() == '?';
  bool pattern_query = pattern.back() == '?';
  // A query never matches a non-query pattern, and the reverse.
  if (header_query != pattern_query) return false;
  if (header_query) {
    header.remove_suffix(1);
    pattern.remove_suffix(1);
  }
  for (;;) {
    size_t h = header.find(':');
    size_t p = pattern.find(':');
    if (!NodeMatches(header.substr(0, h), pattern.substr(0, p))) return false;
    // Both must run out together, so "VOLT:RANG" fails "VOLTage:DC:RANGe", and HandleUnit lists
    // both forms.
    if (h == std::string_view::npos || p == std::string_view::npos) {
      return h == std::string_view::npos && p == std::string_view::npos;
    }
    header.remove_prefix(h + 1);
    pattern.remove_prefix(p + 1);
  }
}

}  // namespace provar::bench
