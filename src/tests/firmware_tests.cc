/*
 * Both entry points return ReportNotImplemented's result for their context.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t LoadRecoveryImageTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t LoadWebPagesTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
