/*
 * Checks the plan that GetTestList builds from a station mode: which rows appear, in what order,
 * which row is the resume row, and which module string comes back. Select runs GetTestList on a
 * fresh context and collects the row names, and it also requires every selected row to start not
 * run with empty details. The tests compare the full lists for the final and calibration station
 * modes, show that one quick-plan bit overrides every other bit, probe single mask rules through
 * the rows they add or drop, and check that each entry of the full plan table has a distinct
 * function.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/checks/test_functions.h"
#include "src/sequencer/test_plan.h"

namespace provar {
namespace {

// What one selection yields: the row names in order, the resume index left in the context, and the
// module string.
struct Selection {
  std::vector<std::string> names;
  int resume;
  const char* module;
};

// Each call starts from a default context with only station_mode set, so no state carries over
// between calls, and rows past row_count are never read.
Selection Select(uint32_t mode) {
  TestContext ctx;
  ctx.station_mode = mode;
  TestRow rows[kMaxRows];
  const char* module = nullptr;
  // GetTestList must return 0 for every mode used here, including mode 0, which selects nothing.
  EXPECT_EQ(GetTestList(&ctx, rows, &module), 0);
  Selection s{{}, ctx.resume_index, module};
  for (int i = 0; i < ctx.row_count; ++i) {
    s.names.push_back(rows[i].name);
    EXPECT_EQ(rows[i].status, kStatusNotRun);
    EXPECT_STREQ(rows[i].details, "");
  }
  return s;
}

TEST(Plan, FinalStation) {
  Selection s = Select(kFinalStationMode);
  std::vector<std::string> expected = {
      "ProvarK4 Version",   "Open Morvane",           "Firmware Version",
      "Hardware Version",   "Read Config File",       "Connect to Provar Server",
      "Check SD Card",      "Load web pages",         "Recovery Version",
      "Serial Number",      "Ethernet MAC",           "Check Calibration",
      "System Time",        "Startup DAQ Settings",   "Device Name",
      "Temperature Sensor", "DIO Short Test",         "WiFi Test",
      "Ethernet test",      "AIn Noise (16b counts)", "Report Test Results"};
  EXPECT_EQ(s.names, expected);
  // Row 20 is "Report Test Results", the last of the 21 rows.
  EXPECT_EQ(s.resume, 20);
  EXPECT_STREQ(s.module, "ProvarK4 1.21");
}

TEST(Plan, CalibrationStation) {
  Selection s = Select(kCalStationMode);
  std::vector<std::string> expected = {"ProvarK4 Version",
                                       "Open Morvane",
                                       "Firmware Version",
                                       "Hardware Version",
                                       "Read Config File",
                                       "Connect to Provar Server",
                                       "Read Test Jig Info",
                                       "Self Diagnostic",
                                       "Check SD Card",
                                       "Load Recovery Image",
                                       "Recovery Version",
                                       "Serial Number",
                                       "Ethernet MAC",
                                       "Check Calibration",
                                       "Vs and Current",
                                       "Vmux",
                                       "System Time",
                                       "Startup DAQ Settings",
                                       "Device Name",
                                       "Temperature Sensor",
                                       "DIO Jig Test",
                                       "DAC Test",
                                       "WiFi Test",
                                       "Ethernet test",
                                       "AIn Noise (16b counts)",
                                       "Calibrate",
                                       "Reset",
                                       "Test AIn Accuracy",
                                       "Save Manufacturing Info",
                                       "Report Calibraion",
                                       "Update Calibration Log",
                                       "Report Test Results"};
  EXPECT_EQ(s.names, expected);
  // Row 30 is "Update Calibration Log", so in this plan the resume row is not the last row.
  EXPECT_EQ(s.resume, 30);
}

TEST(Plan, QuickPlanIgnoresOtherBits) {
  std::vector<std::string> quick = {"ProvarK4 Version", "Open Morvane", "Test DIO Operation",
                                    "Analog Test"};
  // 0x400 alone, 0x400 on top of a mode with many other bits, and 0x400 with 0x810000 all give the
  // same four rows and no resume row.
  for (uint32_t mode : {0x400u, 0x711E1u | 0x400u, 0x810400u}) {
    Selection s = Select(mode);
    EXPECT_EQ(s.names, quick) << std::hex << mode;
    EXPECT_EQ(s.resume, kNoResumeRow);
  }
}

TEST(Plan, MaskRules) {
  auto has = [](const Selection& s, const char* name) {
    for (const auto& n : s.names)
      if (n == name) return true;
    return false;
  };
  // Mode 0 selects no rows at all.
  EXPECT_TRUE(Select(0).names.empty());
  // 40020080 needs both bits.
  EXPECT_FALSE(has(Select(0x80), "Calibrate"));
  EXPECT_FALSE(has(Select(0x20000), "Calibrate"));
  EXPECT_TRUE(has(Select(0x20080), "Calibrate"));
  // 40030080 needs all three.
  EXPECT_FALSE(has(Select(0x20080), "Report Calibraion"));
  // 0x30080 is the two bits Calibrate needs plus 0x10000.
  EXPECT_TRUE(has(Select(0x30080), "Report Calibraion"));
  // DIO Short Test is dropped whenever the jig bit is present.
  EXPECT_TRUE(has(Select(0x800000), "DIO Short Test"));
  // Adding 0x20000 to 0x800000 is what removes the short test.
  EXPECT_FALSE(has(Select(0x820000), "DIO Short Test"));
  // Without an "Update Calibration Log" row, bit 0x80 leaves no resume row.
  Selection cal_only = Select(0x10080);
  EXPECT_TRUE(has(cal_only, "Report Test Results"));
  EXPECT_EQ(cal_only.resume, kNoResumeRow);
  // Without 0x80 the upload row is the resume row.
  Selection reporting = Select(0x10000);
  // For a list of n names, the resume index is n - 1.
  EXPECT_EQ(reporting.resume, static_cast<int>(reporting.names.size()) - 1);
}

TEST(Plan, EveryEntryHasItsOwnFunction) {
  std::vector<TestFunction> seen;
  // kFullPlan ends at the first entry with a null function. Each function is compared against
  // every earlier one, and a repeat names the later entry.
  for (const TestPlanEntry* e = kFullPlan; e->function; ++e) {
    for (TestFunction f : seen) EXPECT_NE(f, e->function) << e->name;
    seen.push_back(e->function);
  }
  // kModuleEntries holds a single entry of kind 2 named GetTestList, followed by a terminator with
  // a null function.
  EXPECT_EQ(kModuleEntries[0].kind, 2);
  EXPECT_STREQ(kModuleEntries[0].name, "GetTestList");
  EXPECT_EQ(kModuleEntries[1].function, nullptr);
}

}  // namespace
}  // namespace provar
