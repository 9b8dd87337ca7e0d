/*
 * Nine identity test entry points, each passing its context straight to ReportNotImplemented and
 * returning that result; none reads the device or the context itself, so what the runner sees
 * depends only on that call.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t ProvarK4VersionTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t OpenMorvaneTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t FirmwareVersionTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t HardwareVersionTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t RecoveryVersionTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t CheckSdCardTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t StartupDaqSettingsTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t DeviceNameTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t SystemTimeTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
