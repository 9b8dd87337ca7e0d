#include "src/instruments/meter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/operator_notes.h"
#include "platform/os/system_error.h"
#include "platform/os/text.h"
#include "src/instruments/meter_reading.h"

namespace provar {

const char* const kMeterRangeConfigurations[kMeterRangeCount] = {
    ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO "
    "OFF;\n",
};

namespace {

struct CalPoint {
  int config_index;
  uint16_t range_code;
  double cal_voltage;
};

constexpr CalPoint kCalPoints[kMeterRangeCount] = {
    {0, 0, 20.6},
    {1, 1, 2.06},
    {2, 2, 0.206},
    {3, 3, 0.0206},
};

// A 9600 baud character with start bit, 8 data bits and 2 stop bits.
constexpr double kMsPerByteAt9600 = 11.0 * 1000.0 / 9600.0;
// Pause after a port reported readable without data (hang-up, error).
constexpr uint32_t kHangUpPauseMs = 10;

[[noreturn]] void ProgrammingError(const char* message) {
  ConsolePrintf("%s", message);
  std::exit(1);
}

}  // namespace

serial::PortSettings MeterPortSettings() {
  serial::PortSettings settings;
  settings.baud_rate = 9600;
  settings.data_bits = 8;
  settings.parity = serial::Parity::kNone;
  settings.stop_bits = 2;
  settings.dtr_rts_handshake = true;
  return settings;
}

Meter::~Meter() { Disconnect(); }

serial::PortHandle Meter::Handle() const {
  return port_ ? port_->Handle() : serial::kInvalidPortHandle;
}

void Meter::Send(const char* text) {
  // Write results are not checked: a lost command shows as a missing reply.
  serial::WritePort(Handle(), text, std::strlen(text), nullptr);
}

void Meter::DropLeftovers() {
  // Whatever is left of an earlier reply, not only its first buffer-full.
  for (int drained = 0; drained < 64; ++drained) {
    size_t got = 0;
    if (!serial::ReadPort(Handle(), receive_, kMeterReceiveSize - 1, &got) || got == 0) break;
  }
}

namespace {

// Waits for the meter's next bytes, the time noted as a wait on the instrument.
bool WaitForMeter(serial::PortHandle port, int64_t deadline_ms) {
  const int64_t started_ms = clock::MonotonicMs();
  const bool readable = serial::WaitReadable(port, deadline_ms);
  clock::NoteInstrumentWaitMs(clock::MonotonicMs() - started_ms);
  return readable;
}

}  // namespace

void Meter::Query(const char* command, uint32_t answer_ms, char* text) {
  DropLeftovers();
  Send(command);
  // The meter's answer time is physics and scales; beyond it, waiting for the rest of the line
  // only guards against a silent meter. A line taken whole leaves no late reply behind to be
  // mistaken for a later answer or reading.
  const int64_t guard_end_ms = clock::MonotonicMs() + clock::GuardMs(answer_ms);
  clock::SleepMs(answer_ms);
  size_t held = 0;
  for (;;) {
    size_t got = 0;
    if (!serial::ReadPort(Handle(), text + held, kMeterTextSize - 1 - held, &got)) return;
    held += got;
    text[held] = 0;
    if (held == kMeterTextSize - 1) return;
    if (held >= 2 && text[held - 2] == '\r' && text[held - 1] == '\n') return;
    if (clock::MonotonicMs() >= guard_end_ms) return;
    if (!WaitForMeter(Handle(), guard_end_ms)) return;
    uint32_t queued = 0;
    // Readable with nothing to read is a hang-up or an error: nothing more will come.
    if (!serial::QueuedBytes(Handle(), &queued) || queued == 0) return;
  }
}

namespace {
// The meter that holds the port, if any (one Meter at a time uses COM1).
Meter* g_held_meter = nullptr;
}  // namespace

void Meter::Disconnect() {
  port_.reset();
  if (g_held_meter == this) g_held_meter = nullptr;
}

void ReleaseHeldMeter() {
  if (g_held_meter) g_held_meter->Release();
}

int Meter::Connect() {
  if (port_) return 0;
  port_ = std::make_unique<Serial>(MeterPortSettings());
  char path[256];
  serial::ResolvePortPath(kComPortNames[0], path, sizeof path);
  if (port_->Handle() == serial::kInvalidPortHandle) {
    char cause[160];
    notes::Note("HP34401A: serial port %s is %s: cannot open it: %s", kComPortNames[0], path,
                os::ErrorText(port_->OpenError(), cause, sizeof cause));
    Disconnect();
    return kMeterPortNotOpened;
  }
  // A reconnect must not pass on the strength of an earlier meter's answer.
  identification_[0] = 0;
  calibration_[0] = 0;
  for (int round = 0; round < 3 && std::strlen(identification_) < 10; ++round) {
    Send("SYST:LOC\n");
    clock::SleepMs(500);
    Send("SYST:REM\n");
    clock::SleepMs(200);
    Send("*RST\n");
    clock::SleepMs(400);
    Send("*CLS\n");
    clock::SleepMs(500);
    Query("*IDN?\n", 500, identification_);
    Query("CAL:STR?\n", 500, calibration_);
  }
  sample_count_ = 1;
  configured_ = false;
  if (std::strlen(identification_) < 10) {
    if (port_->Handle() == serial::kNullPortHandle) {
      notes::Note("HP34401A: serial port %s is %s: it refused the line settings (not a terminal?)",
                  kComPortNames[0], path);
    } else {
      notes::Note("HP34401A: serial port %s is %s: no identification after 3 rounds",
                  kComPortNames[0], path);
    }
    Disconnect();
    return kMeterNotFound;
  }
  g_held_meter = this;
  return 0;
}

void Meter::ConfigureRange(int config_index) {
  if (config_index < 0 || config_index >= kMeterRangeCount) {
    ProgrammingError("From ConfigureRange: invalid range");
  }
  if (Handle() == serial::kInvalidPortHandle) return;
  Send(kMeterRangeConfigurations[config_index]);
  configured_ = true;
}

void Meter::SetNumSamples(int count) {
  if (Handle() == serial::kInvalidPortHandle) return;
  if (!configured_) ProgrammingError("Must config before setting number of samples");
  if (count > kMeterMaxSamples) {
    ConsolePrintf("From SetNumSamples: Meter class only built to handle %d samples at a time.\r\n",
                  kMeterMaxSamples);
    count = kMeterMaxSamples;
  }
  // A count of zero would make an empty reply look like a complete reading.
  if (count < 1) count = 1;
  sample_count_ = count;
  char command[64];
  text::Format(command, sizeof command, "Trig:Count %d\n", count);
  Send(command);
}

void Meter::StartRead() {
  const int64_t now_ms = clock::NowMs();
  read_start_seconds_ = now_ms / 1000;
  read_guard_seconds_ = clock::GuardMs(kMeterReadTimeoutSeconds * 1000) / 1000;
  // The first calendar millisecond at which more than the guard's whole seconds have passed.
  read_deadline_ms_ =
      clock::MonotonicMs() + (read_start_seconds_ + read_guard_seconds_ + 1) * 1000 - now_ms;
  timed_out_ = false;
  if (Handle() == serial::kInvalidPortHandle) return;
  // Leftovers go before the request: a reply may follow it at once, and must not be dropped.
  DropLeftovers();
  std::memset(receive_, 0, sizeof receive_);
  held_ = 0;
  Send("READ?\n");
}

int Meter::PollRead(double* values, bool* done) {
  bool expired = clock::NowSeconds() - read_start_seconds_ > read_guard_seconds_;
  if (expired) *done = true;
  auto still_waiting = [&]() {
    if (!expired) return 0;
    timed_out_ = true;
    return kMeterReadTimedOut;
  };
  size_t held = static_cast<size_t>(held_);
  size_t wanted = kReadingFieldSize * static_cast<size_t>(sample_count_);
  uint32_t queued = 0;
  serial::QueuedBytes(Handle(), &queued);
  if (held + queued < wanted) return still_waiting();
  if (Handle() == serial::kInvalidPortHandle) return still_waiting();

  // The rest of the reply and its line end; never past the buffer.
  size_t fields_held = held / kReadingFieldSize;
  size_t missing = fields_held < static_cast<size_t>(sample_count_)
                       ? static_cast<size_t>(sample_count_) - fields_held
                       : 0;
  size_t request = kReadingFieldSize * missing + 1;
  if (held + request > kMeterReceiveSize - 1) request = kMeterReceiveSize - 1 - held;
  size_t got = 0;
  if (!serial::ReadPort(Handle(), receive_ + held, request, &got)) got = 0;
  held += got;
  receive_[held] = 0;
  held_ = static_cast<int32_t>(held);
  if (held < wanted) return still_waiting();

  int malformed = 0;
  ParseMeterReply(receive_, held, values, sample_count_, &malformed);
  *done = true;
  timed_out_ = false;
  return malformed ? kMeterReplyMalformed : 0;
}

void Meter::AwaitReply() {
  const serial::PortHandle port = Handle();
  uint32_t queued = 0;
  if (!serial::QueuedBytes(port, &queued)) {
    // No port to wait on: only the time-out can end the reading.
    const int64_t left_ms = read_deadline_ms_ - clock::MonotonicMs();
    if (left_ms > 0) clock::SleepMs(static_cast<uint32_t>(std::min<int64_t>(left_ms, UINT32_MAX)));
    return;
  }
  const size_t wanted = kReadingFieldSize * static_cast<size_t>(sample_count_);
  const size_t have = static_cast<size_t>(held_) + queued;
  if (have >= wanted) return;
  if (queued == 0) {
    if (!WaitForMeter(port, read_deadline_ms_)) return;
    // Readable with nothing to read is a hang-up or an error; it stays readable, so pause
    // rather than spin until the time-out.
    if (serial::QueuedBytes(port, &queued) && queued == 0) clock::SleepMs(kHangUpPauseMs);
    return;
  }
  // Part of the reply is there and the rest follows at line speed; unread bytes keep the port
  // readable, so wait for the time the missing bytes take on the line.
  const int64_t left_ms = read_deadline_ms_ - clock::MonotonicMs();
  const int64_t line_ms = static_cast<int64_t>((wanted - have) * kMsPerByteAt9600) + 1;
  clock::SleepMs(static_cast<uint32_t>(std::max<int64_t>(1, std::min(line_ms, left_ms))));
}

void Meter::Release() {
  if (!port_) return;
  if (Handle() != serial::kInvalidPortHandle) {
    Send("SYST:LOC\n");
    // Out of the port before it closes: an interrupted run ends the program right after this.
    serial::DrainPort(Handle());
  }
  Disconnect();
}

size_t Meter::CopyIdentification(char* buffer, size_t capacity) const {
  return text::Copy(buffer, capacity, identification_);
}

size_t Meter::CopyCalibrationString(char* buffer, size_t capacity) const {
  return text::Copy(buffer, capacity, calibration_);
}

int GetCALPoint(int range_index, int* config_index, uint16_t* range_code, double* cal_voltage) {
  if (range_index < 0 || range_index >= kMeterRangeCount) {
    ProgrammingError("From GetCALPoint: invalid range");
  }
  const CalPoint& point = kCalPoints[range_index];
  if (config_index) *config_index = point.config_index;
  if (range_code) *range_code = point.range_code;
  if (cal_voltage) *cal_voltage = point.cal_voltage;
  return 0;
}

}  // namespace provar
