/*
 * Holds the two static test plans and builds a run table from one of them for the context's
 * StationMode. GetTestList walks the chosen plan up to its null-function end or 50 rows, keeps
 * each entry whose select and exclude bits match the mode, then marks the resume row and hands out
 * the module name. It is reached through kModuleEntries, whose entry of kind 2 the runner calls.
 */
#include "src/sequencer/test_plan.h"

#include "platform/os/text.h"
#include "src/checks/test_functions.h"

namespace provar {

// Select holds mode bits in its low 24 bits; with kSelectAll set, all of them must be in the mode,
// otherwise any one suffices, and any exclude bit present in the mode drops the row.
const TestPlanEntry kFullPlan[] = {
    {"ProvarK4 Version", 2, ProvarK4VersionTest, 0x00840000, 0},
    {"Open Morvane", 2, OpenMorvaneTest, 0x00840400, 0},
    {"Firmware Version", 2, FirmwareVersionTest, 0x00840000, 0},
    {"Hardware Version", 2, HardwareVersionTest, 0x00840000, 0},
    {"Read Config File", 2, ReadConfigFileTest, 0x00840000, 0},
    {"Connect to Provar Server", 2, ConnectToProvarServerTest, 0x00010000, 0},
    {"Read Test Jig Info", 2, ReadTestJigInfoTest, 0x00020000, 0},
    {"Self Diagnostic", 2, SelfDiagnosticTest, 0x00040000, 0},
    {"Check SD Card", 2, CheckSdCardTest, 0x00840000, 0},
    {"Load Recovery Image", 2, LoadRecoveryImageTest, 0x40020080, 0},
    {"Load web pages", 2, LoadWebPagesTest, 0x00800000, 0},
    {"Recovery Version", 2, RecoveryVersionTest, 0x00840000, 0},
    {"Serial Number", 2, SerialNumberTest, 0x00840000, 0},
    {"Ethernet MAC", 2, EthernetMacTest, 0x00840000, 0},
    {"Check Calibration", 2, CheckCalibrationTest, 0x00840000, 0},
    {"Vs and Current", 2, VsAndCurrentTest, 0x00040000, 0},
    {"Vmux", 2, VmuxTest, 0x00020000, 0},
    {"System Time", 2, SystemTimeTest, 0x00840000, 0},
    {"Startup DAQ Settings", 2, StartupDaqSettingsTest, 0x00840000, 0},
    {"Device Name", 2, DeviceNameTest, 0x00840000, 0},
    {"Temperature Sensor", 2, TemperatureSensorTest, 0x00840000, 0},
    {"DIO Short Test", 2, DioShortTest, 0x00800000, 0x00020000},
    {"DIO Jig Test", 2, DioJigTest, 0x40020000, 0},
    {"DAC Test", 2, DacTest, 0x00020000, 0},
    {"WiFi Test", 2, WifiTest, 0x00840000, 0},
    {"Ethernet test", 2, EthernetTest, 0x00840000, 0},
    {"AIn Noise (16b counts)", 2, AinNoiseTest, 0x00840000, 0},
    {"Calibrate", 2, CalibrateTest, 0x40020080, 0},
    {"Reset", 2, ResetTest, 0x00040000, 0},
    {"Test AIn Accuracy", 2, TestAinAccuracyTest, 0x00020000, 0},
    {"Save Manufacturing Info", 2, SaveManufacturingInfoTest, 0x40020080, 0},
    {"Report Calibraion", 2, ReportCalibrationTest, 0x40030080, 0},
    {"Update Calibration Log", 2, UpdateCalibrationLogTest, 0x40020080, 0},
    {"Report Test Results", 2, ReportTestResultsTest, 0x00010000, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// Chosen only when the mode has kModeQuickPlan, so every entry's 0x400 select always matches.
const TestPlanEntry kQuickPlan[] = {
    {"ProvarK4 Version", 2, ProvarK4VersionTest, 0x00000400, 0},
    {"Open Morvane", 2, OpenMorvaneTest, 0x00000400, 0},
    {"Test DIO Operation", 2, TestDioOperationTest, 0x00000400, 0},
    {"Analog Test", 2, AnalogTest, 0x00000400, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const ModuleEntry kModuleEntries[] = {
    {"GetTestList", 2, GetTestList},
    {nullptr, 0, nullptr},
};

namespace {
// Static so that the module name pointer handed out stays valid after the call; each call rewrites
// it.
char module_name_text[256];
}  // namespace

int32_t GetTestList(TestContext* ctx, TestRow* rows, const char** module_name) {
  const uint32_t mode = ctx->station_mode;
  const TestPlanEntry* plan = (mode & kModeQuickPlan) ? kQuickPlan : kFullPlan;
  int count = 0;
  for (const TestPlanEntry* entry = plan; entry->function != nullptr && count < kMaxRows; ++entry) {
    const uint32_t bits = entry->select & 0xFFFFFF;
    // Example: Report Calibraion needs 0x20000, 0x10000 and 0x80 together; kCalStationMode 0x711E1
    // has all three, while kFinalStationMode 0x810000 lacks 0x20000 and so drops it.
    const bool selected = (entry->select & kSelectAll) ? (mode & bits) == bits : (mode & bits) != 0;
    if (!selected || (mode & entry->exclude) != 0) continue;
    TestRow& row = rows[count++];
    row.name = entry->name;
    row.function = entry->function;
    row.status = kStatusNotRun;
    row.details[0] = 0;
  }
  // The resume row is the last row running the resume test; without one it stays kNoResumeRow, so
  // a fatal result skips all later rows.
  ctx->resume_index = kNoResumeRow;
  for (int i = 0; i < count; ++i) {
    const TestFunction resume_test =
        (mode & kModeCalibrationStation) ? UpdateCalibrationLogTest : ReportTestResultsTest;
    if (rows[i].function == resume_test) ctx->resume_index = i;
  }
  text::Format(module_name_text, sizeof module_name_text, "ProvarK4 %0.02f", kModuleVersion);
  if (module_name) *module_name = module_name_text;
  ctx->row_count = count;
  return 0;
}

}  // namespace provar
