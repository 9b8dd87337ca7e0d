#include "src/server/server_response.h"

#include <gtest/gtest.h>

#include <cstring>

namespace provar {
namespace {

struct HexCase {
  const char* text;
  size_t length;  // 0: the whole text
  uint64_t value;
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
    size_t consumed = 99;
    EXPECT_EQ(ParseHexField(c.text, length, &consumed), c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
}

struct LineCase {
  const char* line;
  int32_t status;
  int32_t reached;
  uint64_t slot1;
  uint64_t slot9;
};

TEST(ParseResponseLine, FillsStatusAndFields) {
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

TEST(ParseResponseLine, ClearsSlotsOfAnEarlierAnswer) {
  ServerResponse r;
  const char first[] = "200 11 22 33\r\n";
  ParseResponseLine(first, sizeof first - 1, &r);
  ASSERT_EQ(r.slots[3], 0x33u);
  const char second[] = "200\r\n";
  ParseResponseLine(second, sizeof second - 1, &r);
  EXPECT_EQ(r.reached, 1);
  for (int i = 1; i < kResponseSlots; ++i) EXPECT_EQ(r.slots[i], 0u) << i;
}

}  // namespace
}  // namespace provar
