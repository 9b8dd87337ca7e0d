// A request to stop the program (SIGINT, SIGTERM, SIGHUP) and the one action that answers it.
// The signal handler only records the request: a flag and a byte on a pipe. The action runs on
// the program's own thread at its next wait (a clock sleep, a descriptor wait, the console read,
// or between two rows), where it is safe to finish records and release instruments.
#pragma once

namespace provar::stop {

// Takes SIGINT, SIGTERM and SIGHUP from now on. False when the pipe or a handler could not be
// set up (the signals then keep their default action).
bool InstallSignalHandlers();

// Records a request for the given signal. Async-signal-safe; the handlers call it, tests may.
void Request(int signal_number);

// True once a request was recorded; SignalNumber() tells which signal (0 before).
bool Requested();
int SignalNumber();

// The action that answers a request: normally it ends the program. Null: requests are only
// recorded.
using Action = void (*)(int signal_number);
void SetAction(Action action);

// A descriptor that becomes readable when a request comes in: waits include it so that they end
// at once and call Honour(). -1 when a request would not be answered there (no handlers, no
// action, or the action already runs).
int WakeFd();

// At a safe point: runs the action once if a request waits for it. Calls made while the action
// runs (its own waits) do nothing.
void Honour();

// Forgets the request and the action, keeps the handlers (tests).
void ResetForTest();

}  // namespace provar::stop
