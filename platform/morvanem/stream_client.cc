// Streaming: the device samples its scan list at the scan rate by its own clock; the library
// polls it and hands out whole blocks of scans-per-read scans.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/morvanem/answer_check.h"
#include "platform/morvanem/brx.h"
#include "platform/morvanem/connection.h"
#include "platform/morvanem/wire.h"
#include "platform/os/clock.h"

namespace morvanem {
namespace {

// Bounds that Start enforces; the address limit also sizes the request buffer on the stack.
constexpr int32_t kMaxScansPerRead = 10000;
constexpr int32_t kMaxStreamAddresses = 64;
// Time a block may take beyond twice its nominal duration before the read gives up: a guard
// against a device that stopped streaming (clock::GuardMs), while the block's own duration is
// physics and scales.
constexpr uint32_t kStreamGraceMs = 2000;
// Cap on one pause between polls, so even a slow scan rate is polled at least ten times per clock
// second.
constexpr uint32_t kLongestPollPauseMs = 100;

// Checks every argument before any device traffic. It then sends the start request: scans per
// read, address count, addresses and the rate as a big-endian float. On success it records the
// rate the device reports in both the stream state and *scan_rate.
int32_t Start(int32_t handle, int32_t scans_per_read, int32_t num_addresses,
              const int32_t* scan_list, double* scan_rate) {
  // The rate is range-checked here because it is narrowed to float on the wire; addresses must fit
  // their 16-bit fields.
  if (scans_per_read < 1 || scans_per_read > kMaxScansPerRead || num_addresses < 1 ||
      num_addresses > kMaxStreamAddresses || scan_list == nullptr || scan_rate == nullptr ||
      !std::isfinite(*scan_rate) || *scan_rate <= 0.0 || *scan_rate > 1e9) {
    return BRX_INVALID_ARGUMENT;
  }
  for (int32_t i = 0; i < num_addresses; ++i) {
    if (scan_list[i] < 0 || scan_list[i] > 65535) return BRX_INVALID_ARGUMENT;
  }
  auto connection = FindHandle(handle);
  if (!connection) return BRX_INVALID_HANDLE;

  // PDU is function (1), scans per read (2), count (1), 2 per address and the rate (4). Three
  // addresses give a 14-byte PDU in a 21-byte ADU.
  uint8_t request[kPduOffset + 8 + 2 * kMaxStreamAddresses];
  const size_t pdu_length = 8 + 2 * static_cast<size_t>(num_addresses);
  PutMbap(request, 0, 0, pdu_length);
  uint8_t* pdu = request + kPduOffset;
  pdu[0] = kFunctionStreamStart;
  Put16(pdu + 1, static_cast<uint16_t>(scans_per_read));
  pdu[3] = static_cast<uint8_t>(num_addresses);
  for (int32_t i = 0; i < num_addresses; ++i) {
    Put16(pdu + 4 + 2 * i, static_cast<uint16_t>(scan_list[i]));
  }
  PutFloat(pdu + 4 + 2 * num_addresses, static_cast<float>(*scan_rate));

  // Held across the exchange and the state update, so concurrent calls on one handle cannot
  // interleave requests with stream state.
  std::lock_guard<std::mutex> lock(connection->mutex());
  StreamState& stream = connection->stream();
  int32_t code = connection->Exchange(request, kPduOffset + pdu_length);
  if (code == BRX_NOERROR) {
    code = CheckStreamStartAnswer(connection->last_transaction_id(), connection->answer(),
                                  connection->answer_length());
  }
  // Cleared whatever the outcome, so a failed start leaves no stream running and drops scans
  // pending from an earlier stream.
  stream = StreamState{};
  if (code != BRX_NOERROR) return code;
  const double actual = GetFloat(connection->answer() + kPduOffset + 1);
  stream.running = true;
  stream.scans_per_read = static_cast<uint16_t>(scans_per_read);
  stream.num_addresses = static_cast<uint8_t>(num_addresses);
  // The block timing needs a usable rate even if the device reports none.
  stream.scan_rate = (std::isfinite(actual) && actual > 0.0) ? actual : *scan_rate;
  *scan_rate = stream.scan_rate;
  return BRX_NOERROR;
}

// Pauses about as long as the missing scans take at the rate, clamped to 1..100 ms. For example,
// 250 scans at 1000 Hz compute 250 ms and are capped to 100, while 1 scan at 5000 Hz rounds up to
// 1.
uint32_t PollPauseMs(size_t missing_scans, double scan_rate) {
  const double ms = std::ceil(static_cast<double>(missing_scans) * 1000.0 / scan_rate);
  if (ms < 1.0) return 1;
  if (ms > kLongestPollPauseMs) return kLongestPollPauseMs;
  return static_cast<uint32_t>(ms);
}

// Polls until the pending buffer holds a whole block, then copies block times num_addresses values
// into data, oldest first. Any surplus stays pending for the next call, and data must have room
// for that many doubles.
int32_t Read(int32_t handle, double* data, int32_t* device_backlog, int32_t* library_backlog) {
  if (data == nullptr) return BRX_INVALID_ARGUMENT;
  auto connection = FindHandle(handle);
  if (!connection) return BRX_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(connection->mutex());
  StreamState& stream = connection->stream();
  if (!stream.running) return BRX_STREAM_NOT_RUNNING;

  const size_t per_scan = stream.num_addresses;
  const size_t block = stream.scans_per_read;
  // One answer stays within the 16-bit MBAP length.
  const size_t most_per_answer = (65535 - 1 - 5) / (4 * per_scan);
  const int64_t nominal_ms =
      static_cast<int64_t>(static_cast<double>(block) * 1000.0 / stream.scan_rate);
  // Clock-time deadline: 1000 scans at 500 Hz are 2000 ms nominal, so the limit is 4000 ms plus
  // GuardMs(2000).
  const int64_t deadline =
      provar::clock::MonotonicMs() + 2 * nominal_ms + provar::clock::GuardMs(kStreamGraceMs);
  uint16_t backlog = 0;
  for (;;) {
    const size_t have = stream.pending.size() / per_scan;
    if (have >= block) break;
    // Asks only for the scans still missing, capped by what one answer can carry.
    const size_t ask = std::min(block - have, most_per_answer);
    uint8_t request[kPduOffset + 3];
    PutMbap(request, 0, 0, 3);
    request[kPduOffset] = kFunctionStreamRead;
    Put16(request + kPduOffset + 1, static_cast<uint16_t>(ask));
    int32_t code = connection->Exchange(request, sizeof request);
    if (code != BRX_NOERROR) return code;
    uint16_t scans = 0;
    code = CheckStreamReadAnswer(connection->last_transaction_id(), static_cast<uint16_t>(ask),
                                 stream.num_addresses, connection->answer(),
                                 connection->answer_length(), &backlog, &scans);
    if (code != BRX_NOERROR) return code;
    const uint8_t* values = connection->answer() + kPduOffset + 5;
    for (size_t i = 0; i < static_cast<size_t>(scans) * per_scan; ++i) {
      stream.pending.push_back(GetFloat(values + 4 * i));
    }
    if (stream.pending.size() / per_scan >= block) break;
    // Checked only after a read that came up short, so at least one request is sent. On expiry the
    // gathered scans stay pending and their count is reported.
    if (provar::clock::MonotonicMs() > deadline) {
      if (library_backlog != nullptr) {
        *library_backlog = static_cast<int32_t>(stream.pending.size() / per_scan);
      }
      return BRX_STREAM_TIMEOUT;
    }
    // The pause shrinks as the block fills, using the count of scans still missing after this
    // answer.
    provar::clock::SleepMs(PollPauseMs(block - stream.pending.size() / per_scan, stream.scan_rate));
  }
  const size_t values = block * per_scan;
  for (size_t i = 0; i < values; ++i) data[i] = stream.pending[i];
  stream.pending.erase(stream.pending.begin(),
                       stream.pending.begin() + static_cast<std::ptrdiff_t>(values));
  // This is the backlog from the last answer of this call; it is 0 when pending scans already
  // covered the block and no request was sent.
  if (device_backlog != nullptr) *device_backlog = backlog;
  if (library_backlog != nullptr) {
    *library_backlog = static_cast<int32_t>(stream.pending.size() / per_scan);
  }
  return BRX_NOERROR;
}

// Local stream state is cleared before the device is asked, so Read refuses blocks even if the
// stop request fails.
int32_t Stop(int32_t handle) {
  auto connection = FindHandle(handle);
  if (!connection) return BRX_INVALID_HANDLE;
  uint8_t request[kPduOffset + 1];
  PutMbap(request, 0, 0, 1);
  request[kPduOffset] = kFunctionStreamStop;
  std::lock_guard<std::mutex> lock(connection->mutex());
  connection->stream() = StreamState{};
  // The device knows best whether a stream runs (it answers 203 when none does).
  const int32_t code = connection->Exchange(request, sizeof request);
  if (code != BRX_NOERROR) return code;
  return CheckStreamStopAnswer(connection->last_transaction_id(), connection->answer(),
                               connection->answer_length());
}

}  // namespace
}  // namespace morvanem

extern "C" {

// The C entry points pass their arguments unchanged to the functions above.
int32_t BRX_eStreamStart(int32_t handle, int32_t scans_per_read, int32_t num_addresses,
                         const int32_t* scan_list, double* scan_rate) {
  return morvanem::Start(handle, scans_per_read, num_addresses, scan_list, scan_rate);
}

int32_t BRX_eStreamRead(int32_t handle, double* data, int32_t* device_backlog,
                        int32_t* library_backlog) {
  return morvanem::Read(handle, data, device_backlog, library_backlog);
}

int32_t BRX_eStreamStop(int32_t handle) { return morvanem::Stop(handle); }

}  // extern "C"
