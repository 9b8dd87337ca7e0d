// The one clock of the program: every wait and every time reading goes through here,
// so that benches can run time scaled and unit tests can run it virtually.
#pragma once

#include <cstdint>
#include <ctime>

namespace provar::clock {

enum class Mode { kReal, kScaled, kVirtual };

// A timer wake-up comes tens of microseconds late on a virtual machine (25-60 us measured on
// ours, whatever the length asked): nothing against a real millisecond, but several clock
// milliseconds at small scales, and more than the whole of a short scaled sleep. So scaled waits
// leave their last stretch, this many real microseconds, to a loop that yields the processor
// until the deadline: they end on time, and whatever else is ready to run (the bench beside the
// station) runs meanwhile.
inline constexpr int64_t kYieldedTailRealUs = 80;

// Pauses for the given number of milliseconds of clock time. A stop request ends the pause and
// runs its action (platform/os/stop_request.h). In virtual time the clock moves on at once.
// Scaled sleeps end on time (kYieldedTailRealUs).
void SleepMs(uint32_t ms);

// Milliseconds since an arbitrary start, wrapping at 32 bits (like a tick counter).
uint32_t TickCountMs();

// Milliseconds since an arbitrary start, not wrapping.
int64_t MonotonicMs();

// Calendar time: seconds since 1970-01-01 UTC.
int64_t NowSeconds();

// Calendar time in milliseconds since 1970-01-01 UTC.
int64_t NowMs();

Mode CurrentMode();
double Scale();

// Reads PROVAR_TIME_SCALE: unset or 1 means real time, a factor in (0, 1] scales every wait
// and every elapsed-time reading (0.01 runs waits 100 times faster). With scaled time,
// PROVAR_TIME_ORIGIN (calendar milliseconds) is the moment from which scaled calendar time
// runs, so the processes of one bench read the same calendar time.
void ConfigureFromEnvironment();

// Real time or scaled time explicitly (factor 1 is real time).
void UseScaled(double factor);

// Virtual time for tests: a sleep advances the clock at once, nothing really waits.
void UseVirtual(int64_t start_epoch_ms = 1'780'000'000'000);

// Advances virtual time (no effect in the other modes).
void AdvanceVirtualMs(int64_t ms);

// A time-out that guards against a broken peer (a meter that never answers, a dead device or
// server), in clock milliseconds. Physics (settling, reading times, restarts) scales; a guard
// must not: on a busy machine a scaled guard becomes shorter than the scheduler's own delays
// and a healthy peer looks dead. So in scaled time the guard never lasts less real time than
// the floor (PROVAR_GUARD_FLOOR_MS, default 2000; never more than the guard itself unscaled).
// Real and virtual time return `ms` unchanged.
uint32_t GuardMs(uint32_t ms);

// The real-time floor of guards in milliseconds (see GuardMs).
uint32_t GuardFloorRealMs();

// Real microseconds until `deadline_ms` of MonotonicMs(): the time left in real time, the time
// left times the scale in scaled time, 0 in virtual time (waiting never moves virtual time) and
// once the deadline has passed.
int64_t RealMicrosUntil(int64_t deadline_ms);

// Calendar time broken down in UTC (the C library's gmtime, safe to call from any thread).
// False when the system cannot represent the time.
bool UtcTime(int64_t epoch_seconds, std::tm* utc);

// Total milliseconds slept through SleepMs since the mode was last set (any mode).
int64_t TotalSleptMs();

// Clock milliseconds spent waiting for an instrument's answer (a meter's readings), noted by the
// instrument's code around its descriptor waits: the instrument's own time plus the way its
// answer takes to this process.
void NoteInstrumentWaitMs(int64_t ms);
int64_t TotalInstrumentWaitMs();

// Processor time (user and system) this process has used, in microseconds; -1 when unknown.
// Always real: a measure of cost, not of waiting.
int64_t ProcessCpuUs();

}  // namespace provar::clock
