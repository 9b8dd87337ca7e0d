/*
 * All five test entry points here forward their context to ReportNotImplemented and return its
 * result unchanged, with no jig access of their own.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t ReadTestJigInfoTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t DioJigTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t DioShortTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t TestDioOperationTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t AnalogTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
