// Figures of the device exchanges one process made, for performance measurements. With the
// environment variable BRX_STATS_FILE naming a file, one line is appended to it at process exit:
//   program=NAME pid=N exchanges=N failed=N reconnects=N request_bytes=N answer_bytes=N
//   exchange_us=N slept_ms=N instrument_wait_ms=N cpu_us=N
// (exchange_us: real time spent inside exchanges, reconnects included; slept_ms: clock time the
// whole process slept through the clock's SleepMs, scaled milliseconds; instrument_wait_ms:
// clock time it waited for an instrument's answer, the meter's readings; cpu_us: user and system
// time of the whole process). Unset: nothing written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvanem {

// Whether BRX_STATS_FILE asks for the figures (read once): without it, exchanges are neither
// timed nor counted.
bool ExchangeStatsWanted();
void NoteExchange(size_t request_bytes, size_t answer_bytes, bool failed, int64_t elapsed_ns);
void NoteReconnect();

}  // namespace morvanem
