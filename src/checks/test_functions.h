// Every test function of the plans. Each takes the TestContext, reports through EL and Msg and
// returns a value the runner ignores.
#pragma once

#include "src/sequencer/test_context.h"

namespace provar {

// Identity and versions.
int32_t ProvarK4VersionTest(TestContext* ctx);
int32_t OpenMorvaneTest(TestContext* ctx);
int32_t FirmwareVersionTest(TestContext* ctx);
int32_t HardwareVersionTest(TestContext* ctx);
int32_t RecoveryVersionTest(TestContext* ctx);
int32_t CheckSdCardTest(TestContext* ctx);
int32_t StartupDaqSettingsTest(TestContext* ctx);
int32_t DeviceNameTest(TestContext* ctx);
int32_t SystemTimeTest(TestContext* ctx);

// Serialization.
int32_t SerialNumberTest(TestContext* ctx);
int32_t EthernetMacTest(TestContext* ctx);
int32_t SaveManufacturingInfoTest(TestContext* ctx);

// Server.
int32_t ConnectToProvarServerTest(TestContext* ctx);
int32_t ReportTestResultsTest(TestContext* ctx);

// Configuration.
int32_t ReadConfigFileTest(TestContext* ctx);

// Firmware images.
int32_t LoadRecoveryImageTest(TestContext* ctx);
int32_t LoadWebPagesTest(TestContext* ctx);

// Network.
int32_t WifiTest(TestContext* ctx);
int32_t EthernetTest(TestContext* ctx);

// Analog front end.
int32_t SelfDiagnosticTest(TestContext* ctx);
int32_t VsAndCurrentTest(TestContext* ctx);
int32_t VmuxTest(TestContext* ctx);
int32_t TemperatureSensorTest(TestContext* ctx);
int32_t AinNoiseTest(TestContext* ctx);
int32_t DacTest(TestContext* ctx);

// Digital I/O and jig.
int32_t ReadTestJigInfoTest(TestContext* ctx);
int32_t DioJigTest(TestContext* ctx);
int32_t DioShortTest(TestContext* ctx);
int32_t TestDioOperationTest(TestContext* ctx);
int32_t AnalogTest(TestContext* ctx);

// Calibration.
int32_t CalibrateTest(TestContext* ctx);
int32_t CheckCalibrationTest(TestContext* ctx);
int32_t TestAinAccuracyTest(TestContext* ctx);
int32_t ResetTest(TestContext* ctx);
int32_t ReportCalibrationTest(TestContext* ctx);
int32_t UpdateCalibrationLogTest(TestContext* ctx);

// Reports honestly that a test has not been built yet: Error, never Passed.
int32_t ReportNotImplemented(TestContext* ctx);

}  // namespace provar
