#include "src/server/server_response.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace provar {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal integer as the C library reads one: leading white space, an optional sign, digits
// up to the first non-digit; clamped to 32 bits instead of overflowing.
int32_t ParseDecimal(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int32_t>(value);
}

struct HexField {
  uint64_t value = 0;
  size_t consumed = 0;
  size_t digits = 0;  // characters taken as digits (after blanks and prefix)
};

HexField ReadHexField(const char* text, size_t length) {
  HexField field;
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i + 1 < length && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  for (; i < length; ++i) {
    char c = text[i];
    if (c == 0 || c == ' ' || c == '\r' || c == '\n') break;
    field.value <<= 4;
    ++field.digits;
    if (c >= '0' && c <= '9') {
      field.value += static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      field.value += static_cast<uint64_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      field.value += static_cast<uint64_t>(c - 'a' + 10);
    }
  }
  field.consumed = i;
  return field;
}

}  // namespace

uint64_t ParseHexField(const char* text, size_t length, size_t* consumed) {
  HexField field = ReadHexField(text, length);
  if (consumed != nullptr) *consumed = field.consumed;
  return field.value;
}

void ParseResponseLine(const char* line, size_t length, ServerResponse* out) {
  *out = ServerResponse{};
  size_t pos = 0;
  for (int slot = 0; pos < length && slot < kResponseSlots; ++slot) {
    if (line[pos] == '\r' || line[pos] == '\n') break;
    if (slot == 0) {
      out->slots[0] = static_cast<uint32_t>(ParseDecimal(line + pos, length - pos));
      out->reached = 1;
      pos += 3;
      continue;
    }
    HexField field = ReadHexField(line + pos, length - pos);
    out->slots[slot] = field.value;
    // Blanks before the line end are no field: they must not deliver a value of 0.
    if (field.digits > 0) out->reached = slot + 1;
    // A stray terminator still moves the position on, so the loop always advances.
    pos += field.consumed > 0 ? field.consumed : 1;
  }
}

AnswerLine::State AnswerLine::Take(const char* bytes, size_t count) {
  if (state_ != State::kOpen) return state_;
  const void* end = std::memchr(bytes, '\n', count);
  const size_t line_bytes =
      end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - bytes) + 1 : count;
  const size_t keep = std::min(line_bytes, kAnswerParsedBytes - kept_length_);
  std::memcpy(kept_ + kept_length_, bytes, keep);
  kept_length_ += keep;
  length_ += line_bytes;
  if (length_ > kAnswerLineLimit) {
    state_ = State::kTooLong;
  } else if (end != nullptr) {
    state_ = State::kComplete;
  }
  return state_;
}

}  // namespace provar
