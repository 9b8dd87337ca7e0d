#include "platform/morvanem/options.h"

#include <atomic>
#include <cstdlib>

namespace morvanem {
namespace {

std::atomic<int> g_timeout_override{0};

int FromEnvironment() {
  const char* text = std::getenv("BRX_TIMEOUT_MS");
  if (text == nullptr) return kDefaultExchangeTimeoutMs;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 600000) {
    return kDefaultExchangeTimeoutMs;
  }
  return static_cast<int>(value);
}

}  // namespace

int ExchangeTimeoutMs() {
  const int override_ms = g_timeout_override.load();
  return override_ms > 0 ? override_ms : FromEnvironment();
}

void SetExchangeTimeoutMs(int ms) { g_timeout_override = ms > 0 ? ms : 0; }

}  // namespace morvanem
