// Settings of the device library that the C API has no place for (tests and benches).
#pragma once

namespace morvanem {

inline constexpr int kDefaultExchangeTimeoutMs = 3000;

// Real-time limit of one exchange with the device (connect, send, whole answer), in ms.
// Default 3000; the environment variable BRX_TIMEOUT_MS (read once) overrides it, and so does the
// setter (tests keep it short). A value of 0 or less restores the default/environment choice.
int ExchangeTimeoutMs();
void SetExchangeTimeoutMs(int ms);

// The same limit as the sockets wait for it, in real ms. It guards against a dead or broken
// device, so in scaled time it shrinks with the scale but never below the clock's real-time
// floor of guards (clock::GuardMs): a busy machine must not make a healthy device look dead.
int ExchangeTimeoutRealMs();

}  // namespace morvanem
