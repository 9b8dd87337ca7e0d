// What the station's test programs share: running a test as the runner does, naming table
// cases, and a scripted test server at the other end of the context's link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "src/checks/test_functions.h"
#include "src/server/server_link.h"
#include "unittests/server/scripted_peer.h"

namespace provar::testing {

// Runs a test the way the runner does: Msg preset, EL left from before (here a value no test
// sets, so a path that forgets EL shows).
inline int32_t RunStationTest(TestFunction test, TestContext* ctx) {
  SetMsg(ctx, "All functions must fill Msg and EL");
  ctx->EL = kStatusRunning;
  return test(ctx);
}

// Table cases print as their `what` (bring it in with `using testing::PrintTo;` beside the case
// structs, where the printer looks for it) ...
template <typename Case>
requires requires(const Case& c) { c.what; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// ... and are named by it: INSTANTIATE_TEST_SUITE_P(..., CaseName()).
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.what);
  }
};

// The test server for one test: a scripted peer whose other end the link holds.
struct ScriptedServer {
  explicit ScriptedServer(std::vector<ScriptedReply> script) : peer(std::move(script)) {
    link.set_timeouts(ServerTimeouts{1000, 1000});
    link.AttachSocket(peer.TakeStationFd());
  }
  // Every request line the station sent; ends the conversation first.
  std::vector<std::string> Requests() {
    link.AttachSocket(-1);
    return peer.Requests();
  }

  ScriptedPeer peer;
  ServerLink link;
};

}  // namespace provar::testing
