/*
 * Checks that console text written inside a Batch reaches the sink as one piece when the outermost
 * Batch ends, while text outside any Batch goes to the sink at once.
 */
#include "platform/os/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace provar::console {
namespace {

TEST(ConsoleBatch, AScreenReachesTheSinkInOnePieceAndInOrder) {
  std::vector<std::string> pieces;
  SetConsoleSink([&pieces](std::string_view text) { pieces.emplace_back(text); });
  ConsolePrintf("before %d\r\n", 1);
  {
    // From here until this Batch goes out of scope, ConsolePrintf output is held back instead of
    // going to the sink.
    const Batch screen;
    ConsolePrintf("line %d\r\n", 1);
    {
      // The inner Batch ending does not flush; its line joins the outer Batch's text.
      const Batch inner;  // nested: the outer one passes it on
      ConsolePrintf("line %s\r\n", "2");
    }
    // Only "before 1" has arrived so far: neither batched line has been passed on yet.
    EXPECT_EQ(pieces.size(), 1u);
    ConsolePrintf("line 3\r\n");
  }
  ConsolePrintf("after\r\n");
  { const Batch empty; }
  // Clearing the sink keeps later tests from writing into this test's vector.
  SetConsoleSink(nullptr);

  const std::vector<std::string> expected = {"before 1\r\n", "line 1\r\nline 2\r\nline 3\r\n",
                                             "after\r\n"};
  EXPECT_EQ(pieces, expected);
}

}  // namespace
}  // namespace provar::console
