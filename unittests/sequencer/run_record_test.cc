/*
 * Exercises RunRecordWriter as TestRunner drives it. The JSON record is rewritten after each row
 * and holds the station, mode, serial, MAC, each row's status, details and duration, and an
 * overall result. Fake row functions set EL and Msg, and some of them read or disturb the records
 * folder during the run through globals that the tests set before Run. clock::UseVirtual fixes the
 * start time and makes sleeps advance time exactly. Other tests check that saves leave no open
 * descriptors or temporary files behind, that a removed folder is made again, and that JsonEscape
 * escapes quotes, backslashes and control bytes.
 */
#include "src/sequencer/run_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/operator_notes.h"
#include "unittests/sequencer/plan_rows.h"

namespace provar {
namespace {

// A missing file yields an empty string rather than an error, so the find checks that follow
// simply fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test sets this before Run so a row function can read the record mid-run; g_seen_mid_run
// keeps that snapshot for the checks made after Run.
RunRecordWriter* g_writer = nullptr;
std::string g_seen_mid_run;

// The record later shows the serial as a decimal number and the MAC as 12 uppercase hex digits.
// The quotes and CR LF in Msg exercise escaping.
int32_t PassAndIdentify(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  ctx->serial_number = 520010123;
  ctx->mac_address = 0x0A5DC3002001ull;
  SetMsg(ctx, "New Serial: 520010123 \"quoted\"\r\n");
  return 0;
}

// Both notes, one of them with quotes, must appear escaped in the record saved after this row.
int32_t PassWithNotes(TestContext* ctx) {
  notes::Note("server 127.0.0.1:5001: \"refused\"");
  notes::Note("image K4recovery_1.bin taken");
  return PassAndIdentify(ctx);
}

int32_t FatalAfterLookingAtRecord(TestContext* ctx) {
  // The record on disk already holds the previous row while this one runs.
  g_seen_mid_run = ReadFile(g_writer->path());
  // Under the virtual clock this advances time by exactly 1500 ms, which the record then shows as
  // the row's duration_ms.
  clock::SleepMs(1500);
  // A fatal row 3 with resume_index 5 makes the runner skip row 4 and go on with "Report Test
  // Results".
  ctx->EL = kStatusFatal;
  SetMsg(ctx, "Comm Error: (1227)");
  return 0;
}

TEST(RunRecord, WrittenAsTheRunGoes) {
  clock::UseVirtual();
  char folder_template[] = "/tmp/provar-records-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  console::ConsoleCapture capture;
  // The "nested" subfolder does not exist yet, so the writer has to create it.
  RunRecordWriter writer(kCalStationMode, std::string(folder_template) + "/nested");
  g_writer = &writer;
  // Mode 0 gives an empty plan; the rows come from SetPlanRows.
  TestRunner runner(0, &writer);
  const char* names[] = {"Serial Number", "Row B",     "Row C",
                         "Ethernet test", "Later Row", "Report Test Results"};
  TestFunction functions[] = {PassAndIdentify,           PassWithNotes,   PassAndIdentify,
                              FatalAfterLookingAtRecord, PassAndIdentify, PassAndIdentify};
  testing::SetPlanRows(runner, names, functions, 6);
  runner.context().resume_index = 5;
  // Notes are cleared before and after the run so that notes from other tests neither enter nor
  // outlive this record.
  notes::Clear();
  runner.Run();
  notes::Clear();

  // Notes land in the record as soon as the row that made them is saved.
  EXPECT_NE(g_seen_mid_run.find("  \"notes\": [\n    \"server 127.0.0.1:5001: \\\"refused\\\"\",\n"
                                "    \"image K4recovery_1.bin taken\"\n  ],\n"),
            std::string::npos)
      << g_seen_mid_run;
  // The snapshot taken while row 3 ran shows the earlier rows passed, row 3 Running, and the
  // overall result In Progress.
  EXPECT_NE(g_seen_mid_run.find("\"name\": \"Serial Number\", \"status\": \"Passed\""),
            std::string::npos);
  EXPECT_NE(g_seen_mid_run.find("\"name\": \"Ethernet test\", \"status\": \"Running\""),
            std::string::npos);
  EXPECT_NE(g_seen_mid_run.find("\"overall\": \"** In Progress **\""), std::string::npos);

  std::string json = ReadFile(writer.path());
  EXPECT_NE(json.find("\"station\": \"provar-cal\""), std::string::npos);
  EXPECT_NE(json.find("\"mode\": \"0x711E1\""), std::string::npos);
  EXPECT_NE(json.find("\"serial\": 520010123"), std::string::npos);
  EXPECT_NE(json.find("\"mac\": \"0A5DC3002001\""), std::string::npos);
  // One fatal row makes the overall result Failed, even though the last row passed.
  EXPECT_NE(json.find("\"overall\": \"** Failed **\""), std::string::npos);
  EXPECT_NE(json.find("New Serial: 520010123 \\\"quoted\\\"\\r\\n"), std::string::npos);
  EXPECT_NE(json.find("{\"name\": \"Ethernet test\", \"status\": \"Fatal\", \"details\": "
                      "\"Comm Error: (1227)\", \"duration_ms\": 1500}"),
            std::string::npos);
  EXPECT_NE(json.find("{\"name\": \"Later Row\", \"status\": \"Skipped\""), std::string::npos);
  EXPECT_NE(json.find("{\"name\": \"Report Test Results\", \"status\": \"Passed\""),
            std::string::npos);
  EXPECT_EQ(json.find("\"end\": null"), std::string::npos);
  // Rewritten after every row, but forced to disk once: at the end.
  EXPECT_EQ(writer.durable_saves(), 1);
  // No .tmp file is left beside the record once the run ends.
  EXPECT_EQ(access((writer.path() + ".tmp").c_str(), F_OK), -1);
  // The file's name is one Windows accepts too: a colon or the like would keep the record from
  // being written on a station PC. The start time in it follows the station's clock.
  const std::string name = std::filesystem::path(writer.path()).filename().string();
  EXPECT_EQ(name.find_first_of("<>:\"/\\|?*"), std::string::npos) << name;
  // The name starts with the station and the compact start time from the virtual clock; rfind at
  // position 0 tests only that prefix.
  EXPECT_EQ(name.rfind("provar-cal-20260528T202640.000Z-", 0), 0u) << name;
  EXPECT_NE(json.find("\"start\": \"2026-05-28T20:26:40.000Z\""), std::string::npos) << json;
  std::filesystem::remove_all(folder_template);
}

// PassAfterRemovingTheFolder reads this, so it must be set before Run.
std::string g_folder_to_remove;

// Removes the folder along with the record already saved, so the next save has to make both again.
int32_t PassAfterRemovingTheFolder(TestContext* ctx) {
  std::filesystem::remove_all(g_folder_to_remove);
  ctx->EL = kStatusPassed;
  SetMsg(ctx, "records folder removed");
  return 0;
}

TEST(RunRecord, AFolderRemovedDuringTheRunIsMadeAgain) {
  clock::UseVirtual();
  char folder_template[] = "/tmp/provar-records-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  g_folder_to_remove = std::string(folder_template) + "/records";
  console::ConsoleCapture capture;
  RunRecordWriter writer(kCalStationMode, g_folder_to_remove);
  TestRunner runner(0, &writer);
  const char* names[] = {"Serial Number", "Row B", "Report Test Results"};
  TestFunction functions[] = {PassAndIdentify, PassAfterRemovingTheFolder, PassAndIdentify};
  testing::SetPlanRows(runner, names, functions, 3);
  runner.Run();

  const std::string json = ReadFile(writer.path());
  // A Passed overall result and this row's details in the file show that saves after the removal
  // rebuilt the folder.
  EXPECT_NE(json.find("\"overall\": \"** Passed **\""), std::string::npos) << json;
  EXPECT_NE(json.find("{\"name\": \"Row B\", \"status\": \"Passed\", \"details\": "
                      "\"records folder removed\""),
            std::string::npos)
      << json;
  EXPECT_EQ(writer.durable_saves(), 1);
  std::filesystem::remove_all(folder_template);
}

// Descriptors of this process open on files in folder (replaced versions show as deleted).
int OpenIn(const std::string& folder) {
  int count = 0;
  // Each entry in /proc/self/fd is a symlink to the path of a file this process has open; this is
  // Linux only.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Entries whose link cannot be read are skipped. The trailing "/" keeps a sibling folder whose
    // name starts the same way from matching.
    if (!error && target.rfind(folder + "/", 0) == 0) ++count;
  }
  return count;
}

TEST(RunRecord, NothingIsLeftOpenOrHalfWrittenBetweenSaves) {
  clock::UseVirtual();
  char folder_template[] = "/tmp/provar-records-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  console::ConsoleCapture capture;
  {
    RunRecordWriter writer(kCalStationMode, folder);
    TestRunner runner(0, &writer);
    const char* names[] = {"Serial Number", "Row B", "Row C", "Report Test Results"};
    TestFunction functions[] = {PassAndIdentify, PassAndIdentify, PassAndIdentify, PassAndIdentify};
    testing::SetPlanRows(runner, names, functions, 4);
    runner.Run();
    // This is checked while the writer still exists, so each save must close its own files rather
    // than leave them to the destructor.
    EXPECT_EQ(OpenIn(folder), 0) << "every save closes what it opened";
  }
  EXPECT_EQ(OpenIn(folder), 0);
  // Every entry must be a .json file and there must be exactly one, so a leftover .tmp would fail
  // both checks.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 1) << "one record, no temporary file left beside it";
  std::filesystem::remove_all(folder);
}

TEST(RunRecord, JsonEscapeKeepsTextValid) {
  EXPECT_EQ(JsonEscape(std::string("a\"b\\c\x01\xff", 7)), "a\\\"b\\\\c\\u0001\\u00ff");
}

}  // namespace
}  // namespace provar
