/*
 * Provides the program clock in three modes: real time, scaled (clock time runs 1/scale faster
 * than real time, with scale in (0,1]) and virtual (time moves only when slept or advanced). All
 * state sits in one process-wide State. It is configured from the environment on first reading,
 * unless UseScaled or UseVirtual ran first; both reset the anchors and the sleep and wait totals.
 * Readings are measured from a steady-clock anchor, so MonotonicMs counts from configuration.
 * GuardMs and RealMicrosUntil translate clock time into real waits, and SleepMs honours stop
 * requests.
 */
#include "platform/os/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/os/stop_request.h"
#include "platform/os/system_waits.h"

namespace provar::clock {
namespace {

constexpr uint32_t kDefaultGuardFloorRealMs = 2000;

struct State {
  Mode mode = Mode::kReal;
  double scale = 1.0;
  // Real anchors of scaled time.
  std::chrono::steady_clock::time_point steady_anchor = std::chrono::steady_clock::now();
  // Calendar time at the anchor; scaled NowMs adds MonotonicMs to it.
  int64_t epoch_anchor_ms = 0;
  // Virtual time.
  std::atomic<int64_t> virtual_ms{0};
  int64_t virtual_epoch_ms = 0;
  std::atomic<int64_t> slept_ms{0};
  std::atomic<int64_t> instrument_wait_ms{0};
  // Real-time minimum that a guard keeps in scaled mode.
  uint32_t guard_floor_real_ms = kDefaultGuardFloorRealMs;
  bool configured = false;
};

State& S() {
  static State state;
  return state;
}

int64_t RealEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyElapsedMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               S().steady_anchor)
      .count();
}

int64_t SteadyElapsedUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               S().steady_anchor)
      .count();
}

// Every reader calls this, so the environment is read lazily unless a mode was set explicitly.
void EnsureConfigured() {
  if (!S().configured) ConfigureFromEnvironment();
}

}  // namespace

void ConfigureFromEnvironment() {
  double factor = 1.0;
  if (const char* text = std::getenv("PROVAR_TIME_SCALE")) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Unparsable values or values outside (0,1] keep real time; trailing text after the number is
    // accepted here, unlike the other variables.
    if (end != text && value > 0.0 && value <= 1.0) factor = value;
  }
  UseScaled(factor);
  // Reset before the variable is read, so a repeat call without it drops an earlier floor.
  S().guard_floor_real_ms = kDefaultGuardFloorRealMs;
  if (const char* text = std::getenv("PROVAR_GUARD_FLOOR_MS")) {
    char* end = nullptr;
    long long floor_ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && floor_ms >= 0 && floor_ms <= 600'000) {
      S().guard_floor_real_ms = static_cast<uint32_t>(floor_ms);
    }
  }
  // Processes of one bench share an origin so their scaled calendar times agree.
  if (const char* text = std::getenv("PROVAR_TIME_ORIGIN")) {
    char* end = nullptr;
    long long origin_ms = std::strtoll(text, &end, 10);
    if (end != text && origin_ms > 0 && S().mode == Mode::kScaled) {
      int64_t real_now = RealEpochMs();
      if (origin_ms <= real_now) {
        // Example: an origin 10 real seconds ago at scale 0.01 puts the anchor at origin plus 1000
        // s, so every process given it shows the same scaled calendar time. Origins in the future
        // are ignored.
        S().epoch_anchor_ms = origin_ms + static_cast<int64_t>((real_now - origin_ms) / S().scale);
      }
    }
  }
}

void UseScaled(double factor) {
  State& s = S();
  s.configured = true;
  s.scale = (factor > 0.0 && factor <= 1.0) ? factor : 1.0;
  s.mode = s.scale == 1.0 ? Mode::kReal : Mode::kScaled;
  // A system may batch timer wake-ups and end a sleep late: nothing against a real millisecond,
  // several scaled ones at 0.001. Scaled waits ask for exact wake-ups.
  if (s.mode == Mode::kScaled) os::AskExactWakeups();
  s.steady_anchor = std::chrono::steady_clock::now();
  s.epoch_anchor_ms = RealEpochMs();
  s.slept_ms = 0;
  s.instrument_wait_ms = 0;
}

void UseVirtual(int64_t start_epoch_ms) {
  State& s = S();
  s.configured = true;
  s.mode = Mode::kVirtual;
  s.scale = 1.0;
  s.virtual_ms = 0;
  s.virtual_epoch_ms = start_epoch_ms;
  s.slept_ms = 0;
  s.instrument_wait_ms = 0;
}

Mode CurrentMode() {
  EnsureConfigured();
  return S().mode;
}

double Scale() {
  EnsureConfigured();
  return S().scale;
}

void AdvanceVirtualMs(int64_t ms) {
  // Ignored outside virtual mode and for non-positive steps; unlike SleepMs, it neither counts as
  // sleep nor honours stop requests.
  if (S().mode == Mode::kVirtual && ms > 0) S().virtual_ms += ms;
}

void SleepMs(uint32_t ms) {
  EnsureConfigured();
  stop::Honour();
  State& s = S();
  // Counts the requested clock time even when a stop request cuts the sleep short.
  s.slept_ms += ms;
  if (s.mode == Mode::kVirtual) {
    s.virtual_ms += ms;
    return;
  }
  // Rounded up: a sleep never ends before the clock time asked (2000 ms at 0.001 computes as
  // 1999.9999 us, which truncated ends a microsecond, one clock millisecond, early).
  const int64_t real_us = s.mode == Mode::kReal
                              ? static_cast<int64_t>(ms) * 1000
                              : static_cast<int64_t>(std::ceil(ms * 1000.0 * s.scale - 1e-6));
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(real_us);
  // Scaled sleeps end their last stretch yielding (see kYieldedTailRealUs).
  const int64_t timed_us =
      s.mode == Mode::kScaled ? std::max<int64_t>(real_us - kYieldedTailRealUs, 0) : real_us;
  // In scaled mode the timed wait stops short by the tail, and the loop below yields until the
  // exact steady deadline.
  if (timed_us > 0 && os::WaitForStopRequest(timed_us)) {
    // The request ends the pause, whether its action ends the program or not.
    stop::Honour();
    return;
  }
  if (s.mode != Mode::kScaled) return;
  while (std::chrono::steady_clock::now() < end) {
    stop::Honour();
    std::this_thread::yield();
  }
}

int64_t RealMicrosUntil(int64_t deadline_ms) {
  EnsureConfigured();
  const State& s = S();
  // Virtual time never waits in real time.
  if (s.mode == Mode::kVirtual) return 0;
  // From the microsecond reading: at small scales a clock millisecond is well below a real one.
  const double left_clock_ms =
      static_cast<double>(deadline_ms) -
      (s.mode == Mode::kReal ? static_cast<double>(SteadyElapsedUs()) / 1000.0
                             : static_cast<double>(SteadyElapsedUs()) / 1000.0 / s.scale);
  if (left_clock_ms <= 0) return 0;
  // Rounded up to the microsecond: 0.5 clock ms left at scale 0.01 is 5 real us.
  return static_cast<int64_t>(left_clock_ms * 1000.0 * s.scale + 0.999);
}

uint32_t GuardFloorRealMs() {
  EnsureConfigured();
  return S().guard_floor_real_ms;
}

uint32_t GuardMs(uint32_t ms) {
  EnsureConfigured();
  const State& s = S();
  if (s.mode != Mode::kScaled) return ms;
  // Example at scale 0.01 with a 2000 ms floor: GuardMs(5000) scales to 50 real ms, below the 2000
  // floor, so it returns 200000. GuardMs(500000) scales to 5000 real ms and stays unchanged.
  const double floor_real = std::min<double>(ms, s.guard_floor_real_ms);
  const double scaled_real = ms * s.scale;
  if (scaled_real >= floor_real) return ms;
  const double clock_ms = floor_real / s.scale;
  // Saturates just below the uint32_t range instead of overflowing.
  return clock_ms >= 4'000'000'000.0 ? 4'000'000'000u : static_cast<uint32_t>(clock_ms + 0.5);
}

int64_t MonotonicMs() {
  EnsureConfigured();
  State& s = S();
  switch (s.mode) {
    case Mode::kVirtual:
      return s.virtual_ms;
    case Mode::kReal:
      return SteadyElapsedMs();
    case Mode::kScaled:
      // From microseconds: at small factors a real millisecond is many scaled seconds.
      return static_cast<int64_t>(static_cast<double>(SteadyElapsedUs()) / 1000.0 / s.scale);
  }
  return 0;
}

// Wraps modulo 2^32, about every 49.7 days of clock time.
uint32_t TickCountMs() { return static_cast<uint32_t>(MonotonicMs()); }

int64_t NowMs() {
  EnsureConfigured();
  State& s = S();
  switch (s.mode) {
    case Mode::kVirtual:
      return s.virtual_epoch_ms + s.virtual_ms;
    case Mode::kReal:
      return RealEpochMs();
    case Mode::kScaled:
      return s.epoch_anchor_ms + MonotonicMs();
  }
  return 0;
}

int64_t NowSeconds() { return NowMs() / 1000; }

int64_t TotalSleptMs() { return S().slept_ms; }

void NoteInstrumentWaitMs(int64_t ms) {
  // Non-positive amounts are ignored.
  if (ms > 0) S().instrument_wait_ms += ms;
}

int64_t TotalInstrumentWaitMs() { return S().instrument_wait_ms; }

}  // namespace provar::clock
