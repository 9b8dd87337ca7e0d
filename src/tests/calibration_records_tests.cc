#include "src/tests/test_functions.h"

namespace provar {

int32_t ReportCalibrationTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t UpdateCalibrationLogTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
