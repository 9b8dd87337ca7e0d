/*
 * Tests the meter reply parsers. ParseMeterReading converts one field of a given length to a
 * double and reports whether it held a finite decimal number; a rejected field leaves 0.
 * ParseMeterReply splits a reply into fields that start every 16 bytes and stores at most the
 * caller's count. It takes only fields whose separator has arrived and counts the garbled ones in
 * malformed.
 */
#include "src/instruments/meter_reading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace provar {
namespace {

TEST(MeterReading, FieldsConvertAsDecimalNumbersOnly) {
  struct Case {
    const char* field;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"+7.51000000E+00", true, 7.51},
      {"-1.64000000E+00", true, -1.64},
      {"+2.06000000E-02", true, 0.0206},
      {"+9.90000000E+37", true, 9.9e37},  // overload: a number; range checks catch it
      {"-0.00000000E+00", true, 0.0},
      {"+1.00000000E+001", true, 1.0},  // only 15 characters count
      {"  +1.5,junk", true, 1.5},
      {"+7.51000000E+0x", true, 7.51},  // stops where the number stops
      {"0x10", true, 0.0},              // no hexadecimal forms
      {"nan            ", false, 0.0},
      {"-inf           ", false, 0.0},
      {"+1.0E+999      ", false, 0.0},
      {"ERROR          ", false, 0.0},
      {"\r\n", false, 0.0},
      {"", false, 0.0},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so a rejected field is seen to store 0 rather than leave
    // the value as it was.
    double value = -123.0;
    EXPECT_EQ(ParseMeterReading(c.field, std::strlen(c.field), &value), c.ok) << c.field;
    EXPECT_DOUBLE_EQ(value, c.value) << c.field;
  }
}

TEST(MeterReading, FieldLengthBoundsTheConversion) {
  const char digits[] = {'1', '2', '3', '4'};  // not terminated
  double value = 0;
  // Only the first 2 of the 4 unterminated characters may be read, giving 12.
  EXPECT_TRUE(ParseMeterReading(digits, 2, &value));
  EXPECT_DOUBLE_EQ(value, 12.0);
}

TEST(MeterReading, ReplyFieldsStartEverySixteenBytesAndStopAtTheLimit) {
  const std::string reply = "+1.00000000E+00,-2.00000000E+00,+3.00000000E-01\r\n";
  struct Case {
    size_t length;
    int max_values;
    int stored;
  };
  // Each field is 15 characters plus a separator, so three complete fields need 16 * 3 = 48 bytes;
  // at 47 the third separator is missing and only 2 are stored.
  const Case cases[] = {
      {reply.size(), 8, 3},  // 16 * 3 + 1 bytes
      {reply.size(), 2, 2},  // never past the caller's count
      {48, 8, 3},            // last separator there, line feed not yet
      {47, 8, 2},            // a field without its separator is not complete
      {15, 8, 0},           {0, 8, 0},
  };
  for (const Case& c : cases) {
    double values[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
    int malformed = -1;
    EXPECT_EQ(ParseMeterReply(reply.data(), c.length, values, c.max_values, &malformed), c.stored)
        << c.length;
    // malformed is set to 0 even when no field is garbled, which the preset -1 shows.
    EXPECT_EQ(malformed, 0);
    const double expected[3] = {1.0, -2.0, 0.3};
    for (int i = 0; i < 8; ++i) {
      EXPECT_DOUBLE_EQ(values[i], i < c.stored ? expected[i] : -9) << c.length << " " << i;
    }
  }
}

TEST(MeterReading, GarbledFieldsAreCounted) {
  const std::string reply = "+1.00000000E+00,###############,nan            \r\n";
  double values[3];
  int malformed = 0;
  // Garbled fields still count among the 3 stored, each stored as 0.
  EXPECT_EQ(ParseMeterReply(reply.data(), reply.size(), values, 3, &malformed), 3);
  EXPECT_EQ(malformed, 2);
  EXPECT_DOUBLE_EQ(values[0], 1.0);
  EXPECT_EQ(values[1], 0.0);
  EXPECT_EQ(values[2], 0.0);
}

}  // namespace
}  // namespace provar
