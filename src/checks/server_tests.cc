// "Connect to Provar Server" and "Report Test Results".
#include <deque>

#include "platform/morvanem/brx.h"
#include "src/checks/test_functions.h"
#include "src/server/server_link.h"

namespace provar {
namespace {

// Links live to the end of the program, as the context's pointer to them does.
std::deque<ServerLink>& Links() {
  static std::deque<ServerLink> links;
  return links;
}

}  // namespace

int32_t ConnectToProvarServerTest(TestContext* ctx) {
  ServerLink* link = &Links().emplace_back();
  ctx->server_link = link;
  int32_t result = link->OpenSession(kProvarK4Login);
  if (result == kServerOk) {
    ctx->EL = kStatusPassed;
    SetMsg(ctx, "Connected to Server");
  } else {
    ctx->EL = kStatusFatal;
    SetMsg(ctx, "Connection Error (%i)", result);
  }
  return 0;
}

int32_t ReportTestResultsTest(TestContext* ctx) {
  ctx->EL = kStatusPassed;
  int32_t wanted = ctx->row_count - ((ctx->station_mode & kModeCalibrationStation) ? 2 : 1);
  if (wanted > kMaxRows) wanted = kMaxRows;
  const char* lines[kMaxRows] = {};
  int32_t count = 0;
  while (count < wanted && ctx->row_summaries[count] != nullptr) {
    lines[count] = ctx->row_summaries[count];
    ++count;
  }

  // Without a link (the connect row was skipped after a fatal result) there is nothing to
  // send on: report it as a link without socket.
  int32_t result = kServerNotConnected;
  if (ctx->server_link != nullptr) {
    result = (ctx->station_mode & kModeJig)
                 ? ctx->server_link->SendTestResults(lines, count, ctx->serial_number)
                 : ctx->server_link->SendQuickTestResults(lines, count, ctx->serial_number);
  }
  if (result != kServerOk) {
    SetCommError(ctx, result);
    return 1;
  }
  SetMsg(ctx, "Sent %i results. ", count);
  BRX_Close(ctx->main_handle);
  BRX_Close(ctx->handle_copy);
  BRX_Close(ctx->ethernet_handle);
  BRX_Close(ctx->wifi_handle);
  return 0;
}

}  // namespace provar
