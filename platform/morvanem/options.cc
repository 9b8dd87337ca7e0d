/*
 * Resolves the exchange time-out in order: a positive setter value, then BRX_TIMEOUT_MS read once,
 * then the default. ExchangeTimeoutRealMs turns that clock-time limit into real milliseconds for
 * the sockets.
 */
#include "platform/morvanem/options.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "platform/os/clock.h"

namespace morvanem {
namespace {

std::atomic<int> g_timeout_override{0};

int FromEnvironment() {
  const char* text = std::getenv("BRX_TIMEOUT_MS");
  if (text == nullptr) return kDefaultExchangeTimeoutMs;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Trailing text, zero, negatives or values above 600000 fall back to the default rather than
  // being clamped.
  if (end == text || *end != '\0' || value <= 0 || value > 600000) {
    return kDefaultExchangeTimeoutMs;
  }
  return static_cast<int>(value);
}

}  // namespace

int ExchangeTimeoutMs() {
  const int override_ms = g_timeout_override.load();
  if (override_ms > 0) return override_ms;
  // Read once: every exchange asks.
  static const int from_environment = FromEnvironment();
  return from_environment;
}

int ExchangeTimeoutRealMs() {
  const int ms = ExchangeTimeoutMs();
  const double real =
      std::ceil(static_cast<double>(provar::clock::GuardMs(static_cast<uint32_t>(ms))) *
                provar::clock::Scale());
  // Example: 3000 ms at scale 0.001 with a 2000 ms floor gives GuardMs 2000000, which becomes 2000
  // real ms.
  return static_cast<int>(std::clamp(real, 1.0, static_cast<double>(ms)));
}

void SetExchangeTimeoutMs(int ms) { g_timeout_override = ms > 0 ? ms : 0; }

}  // namespace morvanem
