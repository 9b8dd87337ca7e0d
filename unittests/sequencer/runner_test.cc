/*
 * Tests TestRunner's row loop: how each row's EL becomes its status, how a fatal row stops the run
 * or jumps to the resume row, the overall result, per-row summaries, the printed table, and Msg
 * length limits. Runner wraps a TestRunner with an empty plan and fills rows that all call
 * ScriptedTest, which takes each call's EL and optional Msg from global scripts in call order, not
 * row order. Setup resets those globals, so a test edits g_messages or rows only after calling it.
 * As the cases show, status digits read 2 passed, 3 warning, 4 error, 5 fatal, 6 skipped and 0 not
 * run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/console.h"
#include "src/sequencer/test_runner.h"

namespace provar {
namespace {

// Each fake test takes its result from this script, in call order.
std::vector<int32_t> g_results;
std::vector<std::string> g_messages;
size_t g_calls = 0;

// Calls past the end of the script pass. An empty or missing message leaves Msg at its preset.
// Only rows that run advance g_calls.
int32_t ScriptedTest(TestContext* ctx) {
  size_t i = g_calls++;
  ctx->EL = i < g_results.size() ? g_results[i] : kStatusPassed;
  if (i < g_messages.size() && !g_messages[i].empty()) SetMsg(ctx, "%s", g_messages[i].c_str());
  return 0;
}

// Never touches Msg, so the row shows the runner's preset text.
int32_t UntouchedMsgTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  return 0;
}

struct Runner {
  console::ConsoleCapture capture;
  TestRunner runner{0};  // a mode with no plan bits: empty table, rows set by the test
  std::vector<std::string> names;

  // Rows point into names. Names are all pushed before any pointer is taken, and a test that later
  // changes a name must store its c_str again.
  void Setup(int rows, int resume, std::vector<int32_t> results) {
    g_results = std::move(results);
    g_messages.clear();
    g_calls = 0;
    names.clear();
    for (int i = 0; i < rows; ++i) names.push_back("Row " + std::to_string(i));
    for (int i = 0; i < rows; ++i) {
      runner.mutable_rows()[i].name = names[i].c_str();
      runner.mutable_rows()[i].function = ScriptedTest;
    }
    runner.context().row_count = rows;
    runner.context().resume_index = resume;
  }
  // One digit per row, e.g. "225000" for a fatal third row that stops the run.
  std::string Statuses() const {
    std::string s;
    for (int i = 0; i < runner.context().row_count - 0; ++i) {
      s += std::to_string(runner.rows()[i].status);
    }
    return s;
  }
};

struct FatalCase {
  const char* what;
  int rows;
  int resume;
  // Rows that are skipped or not run take no entry.
  std::vector<int32_t> results;  // per call
  const char* statuses;          // per row after the run
  const char* overall;
};

class FatalRule : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalRule, AppliesToRows) {
  const FatalCase& c = GetParam();
  Runner r;
  r.Setup(c.rows, c.resume, c.results);
  r.runner.Run();
  EXPECT_EQ(r.Statuses(), c.statuses) << c.what;
  EXPECT_STREQ(r.runner.overall_result(), c.overall) << c.what;
}

// These cases show that a fatal in row 0 or 2 ends the run and leaves later rows not run, while a
// fatal in row 3 marks the rows before the resume row skipped. With 8 rows and resume 6, rows 4
// and 5 become 6 and rows 6 and 7 run on calls 4 and 5. A fatal at or after the resume row, or
// just before it, skips nothing. Warnings and errors fail the overall result but let the run go
// on.
INSTANTIATE_TEST_SUITE_P(
    Runner, FatalRule,
    ::testing::Values(
        FatalCase{"all pass", 5, kNoResumeRow, {2, 2, 2, 2, 2}, "22222", "** Passed **"},
        FatalCase{"fatal in row 2 stops", 6, 4, {2, 2, 5}, "225000", "** Failed **"},
        FatalCase{"fatal in row 0 stops", 3, 2, {5}, "500", "** Failed **"},
        FatalCase{
            "fatal in row 3 skips to resume", 8, 6, {2, 2, 2, 5, 2, 2}, "22256622", "** Failed **"},
        FatalCase{"fatal at resume row skips nothing",
                  8,
                  5,
                  {2, 2, 2, 2, 2, 5, 2, 2},
                  "22222522",
                  "** Failed **"},
        FatalCase{"fatal after resume row skips nothing",
                  8,
                  5,
                  {2, 2, 2, 2, 2, 2, 5, 2},
                  "22222252",
                  "** Failed **"},
        FatalCase{"fatal with default resume skips all",
                  6,
                  kNoResumeRow,
                  {2, 2, 2, 5},
                  "222566",
                  "** Failed **"},
        FatalCase{
            "fatal just before resume row", 6, 4, {2, 2, 2, 5, 2, 2}, "222522", "** Failed **"},
        FatalCase{"warning fails overall", 4, kNoResumeRow, {2, 3, 2, 2}, "2322", "** Failed **"},
        FatalCase{"error fails overall and goes on",
                  4,
                  kNoResumeRow,
                  {4, 2, 2, 2},
                  "4222",
                  "** Failed **"}));

TEST(Runner, SkippedRowsAndSummaries) {
  Runner r;
  // Row 3 is fatal with resume 5, so only row 4 is skipped.
  r.Setup(6, 5, {2, 2, 2, 5, 2});
  r.runner.Run();
  EXPECT_STREQ(r.runner.rows()[4].details, "Skipped");
  const TestContext& ctx = r.runner.context();
  // A summary is name, status and details joined by " : "; with no Msg set, the details are the
  // preset text.
  EXPECT_STREQ(ctx.row_summaries[0], "Row 0 : Passed : All functions must fill Msg and EL");
  EXPECT_STREQ(ctx.row_summaries[3], "Row 3 : Fatal : All functions must fill Msg and EL");
  EXPECT_EQ(ctx.row_summaries[4], nullptr);  // skipped rows get no summary
  EXPECT_NE(ctx.row_summaries[5], nullptr);
}

TEST(Runner, EmptyTablePassesAndPrintsHeadingOnly) {
  console::ConsoleCapture capture;
  TestRunner runner(0);
  // Clears the capture so only Run's output is compared: 20 CR LF, the heading with the overall
  // result, then the column titles.
  capture.Clear();
  runner.Run();
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "\r\n";
  expected +=
      "Provar 0.65, ProvarK4 1.21\r\nOverall Result:           ** Passed **\r\n\r\n"
      "-TEST-                      -RESULT-    -DETAILS-\r\n";
  EXPECT_EQ(capture.Text(), expected);
}

TEST(Runner, UntouchedMsgShowsPreset) {
  Runner r;
  r.Setup(1, kNoResumeRow, {});
  r.runner.mutable_rows()[0].function = UntouchedMsgTest;
  r.runner.Run();
  EXPECT_STREQ(r.runner.rows()[0].details, "All functions must fill Msg and EL");
}

TEST(Runner, LongMsgIsCutTo199Characters) {
  Runner r;
  r.Setup(1, kNoResumeRow, {2});
  g_messages = {std::string(150, 'a')};
  // Two appended pieces make a Msg longer than a row can hold.
  r.runner.mutable_rows()[0].function = [](TestContext* ctx) -> int32_t {
    ctx->EL = kStatusPassed;
    SetMsg(ctx, "%s", std::string(150, 'a').c_str());
    AppendMsg(ctx, "%s", std::string(150, 'b').c_str());
    return 0;
  };
  r.runner.Run();
  // 150 'a' plus 150 'b' is 300 characters; the row keeps the first 199, i.e. 150 'a' and 49 'b'.
  EXPECT_EQ(strlen(r.runner.rows()[0].details), 199u);
  EXPECT_EQ(std::string(r.runner.rows()[0].details), std::string(150, 'a') + std::string(49, 'b'));
  // The summary is bounded by its own 200-character buffer.
  EXPECT_EQ(strlen(r.runner.context().row_summaries[0]), 199u);
}

TEST(Runner, PrintsRowsInColumns) {
  Runner r;
  r.Setup(2, kNoResumeRow, {2, 3});
  r.names[0] = "Device Name";
  r.names[1] = "A name of exactly twenty-eight";  // longer than the name column
  r.runner.mutable_rows()[0].name = r.names[0].c_str();
  r.runner.mutable_rows()[1].name = r.names[1].c_str();
  g_messages = {"Name: My_K4_0001", "w"};
  r.capture.Clear();
  r.runner.Run();
  const std::string& out = r.capture.Text();
  // A name is padded to 28 characters and the result to 12, and each line starts with a space.
  EXPECT_NE(out.find(" Device Name" + std::string(17, ' ') + "Passed" + std::string(6, ' ') +
                     "Name: My_K4_0001\r\n"),
            std::string::npos);
  // A longer name is printed whole with no padding, running straight into the result.
  EXPECT_NE(out.find(" A name of exactly twenty-eightWarning     w\r\n"), std::string::npos);
  // The last table printed is the final one.
  EXPECT_NE(out.rfind("Overall Result:           ** Failed **\r\n"), std::string::npos);
}

// SetMsg keeps at most 200 characters and each AppendMsg adds at most 200 more. Msg holds 499, so
// the second append adds only 99.
TEST(Runner, MsgHelpersBoundPieces) {
  TestContext ctx;
  SetMsg(&ctx, "%s", std::string(300, 'x').c_str());
  EXPECT_EQ(strlen(ctx.Msg), 200u);
  AppendMsg(&ctx, "%s", std::string(300, 'y').c_str());
  EXPECT_EQ(strlen(ctx.Msg), 400u);
  AppendMsg(&ctx, "%s", std::string(300, 'z').c_str());
  EXPECT_EQ(strlen(ctx.Msg), 499u);
  // SetCommError both sets the text and marks EL fatal.
  SetCommError(&ctx, 1227);
  EXPECT_STREQ(ctx.Msg, "Comm Error: (1227)");
  EXPECT_EQ(ctx.EL, kStatusFatal);
}

}  // namespace
}  // namespace provar
