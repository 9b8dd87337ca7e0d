/*
 * Collects per-process totals of device exchanges in relaxed atomic counters and appends them as
 * one line to the file named by BRX_STATS_FILE when the process exits. NoteExchange and
 * NoteReconnect add to a single function-local ExchangeStats, whose destructor writes the line.
 * ExchangeStatsWanted lets callers skip timing when no file is named. The counters come into being
 * only at the first Note call, so a process that never noted anything writes no line.
 */
#include "platform/morvanem/exchange_stats.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/os/clock.h"
#include "platform/os/process.h"

namespace morvanem {
namespace {

struct ExchangeStats {
  std::atomic<uint64_t> exchanges{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<uint64_t> request_bytes{0};
  std::atomic<uint64_t> answer_bytes{0};
  std::atomic<uint64_t> elapsed_ns{0};

  // Runs at process exit; one short line, so parallel processes appending do not interleave.
  ~ExchangeStats() {
    // Read again at exit rather than taken from ExchangeStatsWanted, so reconnects noted while no
    // file is named still write nothing.
    const char* path = std::getenv("BRX_STATS_FILE");
    if (path == nullptr || *path == '\0') return;
    // Append mode keeps lines from earlier runs and other processes; a file that cannot be opened
    // drops the line without a report.
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) return;
    std::fprintf(file,
                 "program=%s pid=%d exchanges=%llu failed=%llu reconnects=%llu "
                 "request_bytes=%llu answer_bytes=%llu exchange_us=%llu slept_ms=%lld "
                 "instrument_wait_ms=%lld cpu_us=%lld\n",
                 provar::os::ProgramName(), provar::os::ProcessId(),
                 static_cast<unsigned long long>(exchanges.load()),
                 static_cast<unsigned long long>(failed.load()),
                 static_cast<unsigned long long>(reconnects.load()),
                 static_cast<unsigned long long>(request_bytes.load()),
                 static_cast<unsigned long long>(answer_bytes.load()),
                 static_cast<unsigned long long>(elapsed_ns.load() / 1000),
                 static_cast<long long>(provar::clock::TotalSleptMs()),
                 static_cast<long long>(provar::clock::TotalInstrumentWaitMs()),
                 static_cast<long long>(provar::clock::ProcessCpuUs()));
    std::fclose(file);
  }
};

ExchangeStats& Stats() {
  static ExchangeStats stats;
  return stats;
}

}  // namespace

bool ExchangeStatsWanted() {
  // Read once on the first call; changing the variable later in the run does not change the
  // answer.
  static const bool wanted = [] {
    const char* path = std::getenv("BRX_STATS_FILE");
    return path != nullptr && *path != '\0';
  }();
  return wanted;
}

void NoteExchange(size_t request_bytes, size_t answer_bytes, bool failed, int64_t elapsed_ns) {
  ExchangeStats& s = Stats();
  s.exchanges.fetch_add(1, std::memory_order_relaxed);
  if (failed) s.failed.fetch_add(1, std::memory_order_relaxed);
  s.request_bytes.fetch_add(request_bytes, std::memory_order_relaxed);
  s.answer_bytes.fetch_add(answer_bytes, std::memory_order_relaxed);
  // A duration of zero or less adds nothing, rather than wrapping the unsigned total.
  if (elapsed_ns > 0) {
    s.elapsed_ns.fetch_add(static_cast<uint64_t>(elapsed_ns), std::memory_order_relaxed);
  }
}

void NoteReconnect() { Stats().reconnects.fetch_add(1, std::memory_order_relaxed); }

}  // namespace morvanem
