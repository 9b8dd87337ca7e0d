// The HP34401A multimeter on COM1, driven with SCPI text commands: identify it, configure one of
// three DC-voltage ranges, set the readings per trigger, start a reading and collect it without
// blocking. One Meter lives for the one test that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/instruments/serial.h"

namespace provar {

// Result codes.
inline constexpr int kMeterNotFound = 10000;        // no identification after three rounds
inline constexpr int kMeterPortNotOpened = 10001;   // COM1 could not be opened
inline constexpr int kMeterReadTimedOut = 10002;    // no complete reading within the time-out
inline constexpr int kMeterReplyMalformed = 10003;  // a reading field held no number

inline constexpr int kMeterMaxSamples = 64;
inline constexpr int64_t kMeterReadTimeoutSeconds = 20;
inline constexpr size_t kMeterTextSize = 200;
inline constexpr size_t kMeterReceiveSize = 2048;
inline constexpr int kMeterRangeCount = 4;

// Configuration strings by configuration index (10 V, 1 V, 0.1 V, 0.1 V), sent verbatim.
extern const char* const kMeterRangeConfigurations[kMeterRangeCount];

// The meter's line settings: 9600 baud, 8 data bits, no parity, 2 stop bits, DTR and RTS raised,
// output never held back by CTS.
serial::PortSettings MeterPortSettings();

class Meter {
 public:
  Meter() = default;
  // Closes the port if the owner did not release it; the meter is then left in remote mode.
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // Opens COM1 and identifies the meter: 0, kMeterNotFound or kMeterPortNotOpened. Returns 0 at
  // once when already connected. After a failure the meter is left unconnected, so a later
  // Connect tries again.
  int Connect();

  // Sends configuration string config_index (0..3). Any other index is a programming error: the
  // program prints "From ConfigureRange: invalid range" and ends with exit code 1.
  void ConfigureRange(int config_index);

  // Readings per trigger, 1..64 (more prints the limit message and uses 64; fewer uses 1).
  // Before any ConfigureRange this is a programming error: the program prints its message and
  // ends with exit code 1.
  void SetNumSamples(int count);

  // Begins one reading: drops anything left over from before, then sends "READ?".
  void StartRead();

  // Collects the reading without blocking; call it again until *done. values must hold
  // SampleCount() values and is filled only when the whole reply is there. Returns 0 while
  // waiting and when the reading is complete; kMeterReadTimedOut (with *done set and values
  // untouched) when more than 20 s passed without a complete reply; kMeterReplyMalformed (with
  // *done set) when a complete reply held a field that is no number (that value is 0).
  // The 20 s guard against a dead meter never falls below the clock's real-time floor for
  // guards (clock::GuardMs), so a busy machine does not make a healthy meter look dead.
  int PollRead(double* values, bool* done);

  // Between two PollRead calls: waits on the port until more of the reply has arrived or the
  // reading's time-out has passed, instead of polling in fixed pauses. Returns at once when the
  // reply is already complete.
  void AwaitReply();

  // Meter back to front-panel control ("SYST:LOC") and port closed. Nothing when not connected.
  void Release();

  bool Connected() const { return port_ != nullptr; }
  bool Configured() const { return configured_; }
  int SampleCount() const { return sample_count_; }
  // True from a PollRead that timed out until the next StartRead.
  bool ReadTimedOut() const { return timed_out_; }

  // The replies to "*IDN?" and "CAL:STR?" as received (at most 199 characters, CR LF included);
  // empty until a reply is read.
  const char* IdentificationText() const { return identification_; }
  const char* CalibrationText() const { return calibration_; }
  // Bounded copies for the fixed-size fields that keep these texts: cut to capacity - 1
  // characters and always terminated. Return the length stored.
  size_t CopyIdentification(char* buffer, size_t capacity) const;
  size_t CopyCalibrationString(char* buffer, size_t capacity) const;

 private:
  serial::PortHandle Handle() const;
  void Send(const char* text);
  // Reads and drops whatever waits on the port.
  void DropLeftovers();
  // Sends a query after dropping leftovers, waits the meter's answer time, then reads its reply
  // line (up to CR LF, at most kMeterTextSize - 1 characters) into text, waiting for the rest of
  // the line up to a guard; text is left as it was when the port cannot be read.
  void Query(const char* command, uint32_t answer_ms, char* text);
  void Disconnect();

  std::unique_ptr<Serial> port_;
  int64_t read_start_seconds_ = 0;
  int64_t read_guard_seconds_ = kMeterReadTimeoutSeconds;
  int64_t read_deadline_ms_ = 0;  // clock::MonotonicMs() at which the reading times out
  int32_t sample_count_ = 1;
  char identification_[kMeterTextSize] = {};
  char calibration_[kMeterTextSize] = {};
  char receive_[kMeterReceiveSize] = {};
  int32_t held_ = 0;
  bool configured_ = false;
  bool timed_out_ = false;
};

// When a Meter holds the port (connected and not yet released): meter back to front-panel
// control and port closed, as Release does. For a run that is interrupted while it measures.
void ReleaseHeldMeter();

// Maps a device input range index (0..3) to the meter configuration index, the range code
// written to the device and the calibration voltage of the range; returns 0. Any other index is a
// programming error: the program prints "From GetCALPoint: invalid range" and ends with code 1.
int GetCALPoint(int range_index, int* config_index, uint16_t* range_code, double* cal_voltage);

}  // namespace provar
