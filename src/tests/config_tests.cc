/*
 * The entry point returns ReportNotImplemented's result for its context.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t ReadConfigFileTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
