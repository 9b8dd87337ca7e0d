/*
 * Each of the three entry points returns ReportNotImplemented's result for its context, unchanged.
 */
#include "src/tests/test_functions.h"

namespace provar {

int32_t SerialNumberTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t EthernetMacTest(TestContext* ctx) { return ReportNotImplemented(ctx); }
int32_t SaveManufacturingInfoTest(TestContext* ctx) { return ReportNotImplemented(ctx); }

}  // namespace provar
