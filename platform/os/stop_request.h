// A request to stop the program and the one action that answers it. On Linux the requests are
// SIGINT, SIGTERM and SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break and close events
// (given as SIGINT, SIGBREAK and SIGTERM). The handler only records the request and wakes the
// program's waits; the action runs on the program's own thread at its next wait (a clock sleep,
// a port wait, the console read, or between two rows), where it is safe to finish records and
// release instruments.
#pragma once

namespace provar::stop {

// Takes the stop requests from now on. False when the wake-up or a handler could not be set up
// (the requests then keep the system's default action).
bool InstallSignalHandlers();

// Records a request for the given signal number and wakes the waits. Async-signal-safe; the
// handlers call it, tests may.
void Request(int signal_number);

// The request's name for the operator: "SIGINT", "SIGTERM", "SIGHUP" on Linux; "Ctrl-C",
// "Ctrl-Break", "console closed" on Windows; "a signal" for any other number.
const char* RequestName(int signal_number);

// True once a request was recorded; SignalNumber() tells which (0 before).
bool Requested();
int SignalNumber();

// The action that answers a request: normally it ends the program. Null: requests are only
// recorded.
using Action = void (*)(int signal_number);
void SetAction(Action action);

// True while a request would be answered at a wait: an action is set and not running yet.
// Waits only listen for requests then, so the action's own waits run to their end.
bool Armed();

// At a safe point: runs the action once if a request waits for it. Calls made while the action
// runs (its own waits) do nothing.
void Honour();

// Called by the action when it has finished what a request needs (records, instruments): on
// Windows the console's close event may end the process once its handler returns, so the
// handler waits for this. Does nothing elsewhere.
void ActionFinished();

// Forgets the request and the action, keeps the handlers (tests).
void ResetForTest();

}  // namespace provar::stop
