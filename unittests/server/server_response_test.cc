/*
 * Checks the text parsers for server answers. ParseHexField reads one hexadecimal field,
 * ParseResponseLine reads a status followed by up to nine fields, and AnswerLine collects received
 * pieces up to the line end and parses only the start of the line. Each test runs a table of
 * inputs and compares every result, printing the input or the case name on failure.
 */
#include "src/server/server_response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace provar {
namespace {

struct HexCase {
  const char* text;
  size_t length;  // 0: the whole text
  uint64_t value;
  // Bytes taken, counting leading blanks and a 0x prefix: " \t0X1a2b\r\n" gives 2 + 2 + 4 = 8,
  // stopping at the carriage return.
  size_t consumed;
};

TEST(ParseHexField, ReadsFieldsAsTheServerWritesThem) {
  const HexCase cases[] = {
      {"1A2B", 0, 0x1A2B, 4},
      {"0x1A2B", 0, 0x1A2B, 6},
      {" \t0X1a2b\r\n", 0, 0x1A2B, 8},
      {"12G4", 0, 0x1204, 4},  // a non-hex character counts as a zero digit
      {"123456789ABCDEF0123", 0, 0x456789ABCDEF0123ull, 19},  // low 64 bits kept
      {"FFFFFFFFFFFFFFFF", 0, 0xFFFFFFFFFFFFFFFFull, 16},
      {"FF 12", 0, 0xFF, 2},
      {"7\n", 0, 7, 1},
      {"", 0, 0, 0},
      {"12345", 2, 0x12, 2},  // never reads past the bytes given
      {"0x", 0, 0, 2},
  };
  for (const HexCase& c : cases) {
    size_t length = c.length ? c.length : std::strlen(c.text);
    // Preset to 99 so each case proves that consumed is written, the empty input included.
    size_t consumed = 99;
    EXPECT_EQ(ParseHexField(c.text, length, &consumed), c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
}

// reached counts the status and each field parsed: "200 1A2B" reaches 2, and a lone "\r\n" reaches
// 0.
struct LineCase {
  const char* line;
  int32_t status;
  int32_t reached;
  uint64_t slot1;
  uint64_t slot9;
};

TEST(ParseResponseLine, FillsStatusAndFields) {
  // 6699 is 0x1A2B in decimal. Eleven numbers after the status stop at nine fields, so reached is
  // 10 and slot 9 holds 9.
  const LineCase cases[] = {
      {"200\r\n", 200, 1, 0, 0},
      {"200 1A2B\r\n", 200, 2, 6699, 0},
      {"200 0x1A2B\r\n", 200, 2, 6699, 0},
      {"200 12G4\r\n", 200, 2, 0x1204, 0},
      {"200 \r\n", 200, 1, 0, 0},  // a blank before the line end is no field
      {"401\r\n", 401, 1, 0, 0},
      {"000 1234\r\n", 0, 2, 0x1234, 0},
      {"\r\n", 0, 0, 0, 0},
      {"abc\r\n", 0, 1, 0, 0},
      {"200 1 2 3 4 5 6 7 8 9 A B\r\n", 200, 10, 1, 9},  // nine fields at most
      {"200 5", 200, 2, 5, 0},                           // no line end: up to the bytes given
  };
  for (const LineCase& c : cases) {
    ServerResponse r;
    ParseResponseLine(c.line, std::strlen(c.line), &r);
    EXPECT_EQ(r.status(), c.status) << c.line;
    EXPECT_EQ(r.reached, c.reached) << c.line;
    EXPECT_EQ(r.slots[1], c.slot1) << c.line;
    EXPECT_EQ(r.slots[9], c.slot9) << c.line;
  }
}

// A ServerResponse reused for a shorter answer must keep none of the fields of the earlier one.
TEST(ParseResponseLine, ClearsSlotsOfAnEarlierAnswer) {
  ServerResponse r;
  const char first[] = "200 11 22 33\r\n";
  ParseResponseLine(first, sizeof first - 1, &r);
  ASSERT_EQ(r.slots[3], 0x33u);
  const char second[] = "200\r\n";
  ParseResponseLine(second, sizeof second - 1, &r);
  EXPECT_EQ(r.reached, 1);
  // Checks every field slot from 1 up to kResponseSlots - 1.
  for (int i = 1; i < kResponseSlots; ++i) EXPECT_EQ(r.slots[i], 0u) << i;
}

// A line as the receives deliver it: pieces in order, then what the collector made of it.
struct AnswerCase {
  const char* what;
  std::vector<std::string> pieces;
  AnswerLine::State state;
  size_t length;
  int32_t status;
  uint64_t slot1;
};

// Requires length >= head.size() + tail.size(); otherwise the unsigned subtraction wraps and the
// string constructor is asked for a huge size.
std::string Filled(size_t length, const std::string& head, const std::string& tail) {
  return head + std::string(length - head.size() - tail.size(), 'A') + tail;
}

TEST(AnswerLine, ReadsALongLineToItsEndAndParsesOnlyItsStart) {
  // 600 bytes whose tail, from byte 499 on, reads like a line of its own.
  const std::string six_hundred = Filled(600, "409 ", std::string(99, ' ') + "200\r\n");
  // length counts bytes up to and including the line end, so bytes after it stay out. The filler
  // 'A's are hex digits, so in the long lines the first field is a run of As and keeps its low 64
  // bits, 0xAAAAAAAAAAAAAAAA.
  const AnswerCase cases[] = {
      {"short", {"200 1A\r\n"}, AnswerLine::State::kComplete, 8, 200, 0x1A},
      {"bytes after the line end are no part of it",
       {"200 1A\r\n500 7\r\n"},
       AnswerLine::State::kComplete,
       8,
       200,
       0x1A},
      {"in pieces", {"20", "0 1", "A\r", "\n"}, AnswerLine::State::kComplete, 8, 200, 0x1A},
      {"no line end yet", {"200 1A"}, AnswerLine::State::kOpen, 6, 200, 0x1A},
      {"600 bytes in one piece",
       {six_hundred},
       AnswerLine::State::kComplete,
       600,
       409,
       0xAAAAAAAAAAAAAAAAull},
      {"600 bytes as two receives of 499 and 101",
       {six_hundred.substr(0, 499), six_hundred.substr(499)},
       AnswerLine::State::kComplete,
       600,
       409,
       0xAAAAAAAAAAAAAAAAull},
      {"line end split across the 499th byte",
       {Filled(499, "200 ", "\r"), "\n"},
       AnswerLine::State::kComplete,
       500,
       200,
       0xAAAAAAAAAAAAAAAAull},
      {"as long as allowed",
       {Filled(kAnswerLineLimit, "503 ", "\r\n")},
       AnswerLine::State::kComplete,
       kAnswerLineLimit,
       503,
       0xAAAAAAAAAAAAAAAAull},
      {"one byte too long",
       {Filled(kAnswerLineLimit + 1, "200 ", "\r\n")},
       AnswerLine::State::kTooLong,
       kAnswerLineLimit + 1,
       200,
       0xAAAAAAAAAAAAAAAAull},
      {"endless stream without line end", std::vector<std::string>(40, std::string(499, 'A')),
       AnswerLine::State::kTooLong,
       33 * 499,  // stops taking at the piece that crossed the limit
       0, 0xAAAAAAAAAAAAAAAAull},
  };
  // Each case starts with a fresh collector and parses it even when the line is still open or too
  // long.
  for (const AnswerCase& c : cases) {
    AnswerLine line;
    // The endless case offers 40 pieces of 499 bytes, but its length ends at 33 × 499 = 16467:
    // once the line is too long, later pieces are not taken.
    for (const std::string& piece : c.pieces) line.Take(piece.data(), piece.size());
    EXPECT_EQ(line.state(), c.state) << c.what;
    EXPECT_EQ(line.length(), c.length) << c.what;
    ServerResponse r;
    line.Parse(&r);
    EXPECT_EQ(r.status(), c.status) << c.what;
    EXPECT_EQ(r.slots[1], c.slot1) << c.what;
  }
}

}  // namespace
}  // namespace provar
