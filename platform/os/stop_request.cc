/*
 * The request, the action and whether the action has begun are atomics shared by the handlers and
 * the waits.
 */
#include "platform/os/stop_request.h"

#include <atomic>

#include "platform/os/system_waits.h"

namespace provar::stop {
namespace {

// Lock-free atomics only: the handler may touch nothing else.
std::atomic<int> g_signal{0};
std::atomic<Action> g_action{nullptr};
std::atomic<bool> g_action_started{false};

}  // namespace

void Request(int signal_number) {
  int expected = 0;
  // Only the first request's number is kept; later requests still wake the waits.
  g_signal.compare_exchange_strong(expected, signal_number);
  os::SignalStopWake();
}

bool Requested() { return g_signal.load() != 0; }

int SignalNumber() { return g_signal.load(); }

void SetAction(Action action) { g_action = action; }

bool Armed() { return g_action.load() != nullptr && !g_action_started.load(); }

void Honour() {
  if (!Requested()) return;
  const Action action = g_action.load();
  if (action == nullptr) return;
  bool expected = false;
  // The flag runs the action at most once, even when it is called from the action's own waits, and
  // it turns Armed() false.
  if (!g_action_started.compare_exchange_strong(expected, true)) return;
  action(g_signal.load());
}

void ResetForTest() {
  g_action = nullptr;
  g_action_started = false;
  g_signal = 0;
  // Draining the pipe keeps an old wake-up from ending the next test's first wait.
  os::DrainStopWake();
}

}  // namespace provar::stop
