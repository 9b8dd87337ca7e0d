/*
 * Marks a test not implemented: error level, fixed message, returns 1.
 */
#include "src/checks/test_functions.h"

namespace provar {

int32_t ReportNotImplemented(TestContext* ctx) {
  ctx->EL = kStatusError;
  SetMsg(ctx, "Not implemented yet");
  return 1;
}

}  // namespace provar
