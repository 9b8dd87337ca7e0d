/*
 * Each of these analog test entry points passes its context to ReportNotImplemented and returns
 * that call's result, taking no measurement of its own.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t SelfDiagnosticTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t VsAndCurrentTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t VmuxTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t TemperatureSensorTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t AinNoiseTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t DacTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
