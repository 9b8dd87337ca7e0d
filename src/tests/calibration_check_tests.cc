/*
 * Each of these three entry points returns whatever ReportNotImplemented gives for its context.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t CheckCalibrationTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t TestAinAccuracyTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t ResetTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
