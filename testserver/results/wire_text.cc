/*
 * Converts between station texts, whose bytes are Latin-1 characters, and UTF-8. AppendUtf8
 * encodes one code point, and NextUtf8 decodes one with full validation. Latin1ToUtf8 and
 * TerminalText encode byte by byte, while IsUtf8 and Utf8ToLatin1 walk a text with NextUtf8.
 */
#include "testserver/results/wire_text.h"

#include <cstdint>
#include <cstdio>

namespace provar::testserver {
namespace {

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, byte 0xE9 becomes 0xC3 then 0xA9.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the character at `at`, advancing it; false on invalid UTF-8.
bool NextUtf8(const std::string& text, size_t* at, uint32_t* c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(*at);
  size_t extra = 0;
  uint32_t value = 0, lowest = 0;
  if (first < 0x80) {
    *c = first;
    ++*at;
    return true;
  } else if ((first & 0xE0) == 0xC0) {
    extra = 1;
    value = first & 0x1F;
    lowest = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    extra = 2;
    value = first & 0x0F;
    lowest = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    extra = 3;
    value = first & 0x07;
    lowest = 0x10000;
  } else {
    return false;
  }
  // The last continuation byte, at *at + extra, must lie inside the text.
  if (*at + extra >= text.size()) return false;
  for (size_t i = 1; i <= extra; ++i) {
    unsigned char next = byte(*at + i);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms fail the lower bound: C0 80 decodes to 0, which is below 0x80.
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *at += extra + 1;
  *c = value;
  return true;
}

}  // namespace

std::string Latin1ToUtf8(const std::string& bytes) {
  std::string out;
  // This is only a lower bound, since each byte from 0x80 upward grows to two.
  out.reserve(bytes.size());
  for (unsigned char c : bytes) AppendUtf8(c, &out);
  return out;
}

std::string TerminalText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      char hex[8];
      // For example, ESC (0x1B) is written as \x1B.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      AppendUtf8(c, &out);
    }
  }
  return out;
}

bool IsUtf8(const std::string& text) {
  uint32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    if (!NextUtf8(text, &at, &c)) return false;
  }
  return true;
}

bool Utf8ToLatin1(const std::string& text, std::string* bytes) {
  std::string out;
  uint32_t c = 0;
  // NUL is refused along with characters above U+00FF, and *bytes is written only when the whole
  // text succeeds.
  for (size_t at = 0; at < text.size();) {
    if (!NextUtf8(text, &at, &c) || c == 0 || c > 0xFF) return false;
    out.push_back(static_cast<char>(c));
  }
  *bytes = out;
  return true;
}

}  // namespace provar::testserver
