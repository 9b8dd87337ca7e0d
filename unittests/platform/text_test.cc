/*
 * Checks the bounded text helpers: each writes at most size - 1 characters plus a terminator and
 * returns the resulting length.
 */
#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace provar::text {
namespace {

TEST(Text, BoundedOperations) {
  char buf[8];
  // Ten characters into an 8-byte buffer keep seven: "0123456" and the terminator.
  EXPECT_EQ(Format(buf, sizeof buf, "%s", "0123456789"), 7u);
  EXPECT_STREQ(buf, "0123456");
  Copy(buf, sizeof buf, "ab");
  EXPECT_EQ(Append(buf, sizeof buf, "%d", 12345678), 7u);
  EXPECT_STREQ(buf, "ab12345");
  Copy(buf, sizeof buf, "ab");
  // The limit of 2 takes only "xy" from "xyz", so the length is 2 + 2 = 4.
  EXPECT_EQ(AppendLimited(buf, sizeof buf, 2, "%s", "xyz"), 4u);
  EXPECT_STREQ(buf, "abxy");
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(BoundedLength(unterminated, 4), 4u);
  // An unterminated buffer is cut to three characters so the terminator fits at index 3.
  EXPECT_EQ(Append(unterminated, 4, "zz"), 3u);
  EXPECT_EQ(unterminated[3], 0);
}

}  // namespace
}  // namespace provar::text
