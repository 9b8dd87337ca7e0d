// One status line of the test server and the parsing of its fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace provar {

inline constexpr int kResponseSlots = 10;

// Bytes of an answer line that are parsed: what one receive takes.
inline constexpr size_t kAnswerParsedBytes = 499;
// Longest answer line read to its end. A longer one is no answer: reading on could hold the
// station on a stream without a line end until the deadline.
inline constexpr size_t kAnswerLineLimit = 16384;
// Result code of a request whose answer line exceeded kAnswerLineLimit (the link is dropped).
inline constexpr int32_t kServerAnswerTooLong = 9005;

// Slot 0 holds the status code in its low half; slots 1 to 9 the line's hexadecimal fields.
// `reached` is one past the last slot the line gave a value (0: empty line, 1: status alone,
// 2: status and one field...).
struct ServerResponse {
  uint64_t slots[kResponseSlots] = {};
  int32_t reached = 0;

  int32_t status() const { return static_cast<int32_t>(static_cast<uint32_t>(slots[0])); }
};

// Reads one hexadecimal field starting at `text`, never looking at or past text[length]:
// leading blanks and tabs are skipped, a "0x"/"0X" prefix is skipped, then every character
// up to a blank, CR, LF or the end counts as a digit (non-hex characters count as zero).
// Only the low 64 bits are kept. *consumed receives the characters used, prefix included.
uint64_t ParseHexField(const char* text, size_t length, size_t* consumed);

// Parses a received status line (`length` bytes, no terminator needed) into `out`. All slots
// are cleared first, so a short line never leaves values of an earlier answer behind.
void ParseResponseLine(const char* line, size_t length, ServerResponse* out);

// Collects one answer line from the pieces that the receives deliver. The first
// kAnswerParsedBytes bytes are kept for the parse; the rest is read past up to the line end, so
// that the tail of a long line is never taken for the answer to the next request.
class AnswerLine {
 public:
  enum class State { kOpen, kComplete, kTooLong };

  // Takes the bytes of one receive; bytes after the line end are no part of the answer.
  State Take(const char* bytes, size_t count);
  State state() const { return state_; }
  // Bytes of the line seen so far, up to and including its line end.
  size_t length() const { return length_; }
  // Parses the kept start of the line.
  void Parse(ServerResponse* out) const { ParseResponseLine(kept_, kept_length_, out); }

 private:
  char kept_[kAnswerParsedBytes] = {};
  size_t kept_length_ = 0;
  size_t length_ = 0;
  State state_ = State::kOpen;
};

}  // namespace provar
