// A simulated HP34401A multimeter on a pseudo-terminal. It answers the SCPI commands a test
// station sends over RS-232: identification, calibration string, remote/local, reset, DC-voltage
// configuration, trigger count and READ?, with readings that take time on the program's clock
// (platform/os/clock.h, so PROVAR_TIME_SCALE speeds them up).
//
// The value it measures comes from a callback (the bench wires it to the jig node the meter
// probes), plus the meter's own small noise from a seeded generator.
//
// Time: readings wait on the clock, so they follow real and scaled time. In virtual time the
// meter moves the clock on by the reading time itself and answers at once. A station waits fixed
// pauses before it reads an answer, so it needs real or scaled time against this meter: in
// virtual time its pauses cost no real time and an answer may not have crossed the terminal yet.
// Choose the clock's mode before Start and keep it while the meter runs: its thread reads the
// clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace provar::bench {

// Misbehaviours on purpose. An absent meter is one that was never started.
enum class MeterFault {
  kNone,
  kSilent,  // reads every command, never answers
  kNoisy,   // noise far above what a calibration tolerates
  kSlow,    // a reading takes longer than the station's 20 s time-out
};

struct Hp34401aOptions {
  MeterFault fault = MeterFault::kNone;
  uint64_t seed = 34401;
  std::string identification = "HEWLETT-PACKARD,34401A,0,11-5-2";
  std::string calibration_string = "US36012345";
  // Time of one reading: integration and settling of a 10-cycle measurement, so 64 readings and
  // their transfer at 9600 baud stay well inside 20 s.
  uint32_t reading_ms = 150;
  // Extra time of every trigger in the slow fault.
  uint32_t slow_extra_ms = 25000;
};

// Formats one reading the way the meter sends it: 15 characters, "+7.51000000E+00". Values out of
// the format's reach (and NaN) read as the meter's overload value, +/-9.90000000E+37.
void FormatHp34401aReading(double volts, char out[16]);

// Noise-free value of the meter's overload reading.
inline constexpr double kHp34401aOverload = 9.9e37;

class Hp34401aSimulator {
 public:
  explicit Hp34401aSimulator(Hp34401aOptions options = {});
  ~Hp34401aSimulator();
  Hp34401aSimulator(const Hp34401aSimulator&) = delete;
  Hp34401aSimulator& operator=(const Hp34401aSimulator&) = delete;

  // Opens the pseudo-terminal (raw mode) and starts answering on a thread. False (and errno kept
  // in LastError) when no terminal could be had or it is already running.
  bool Start();
  // Stops answering and closes the terminal; safe to call twice.
  void Stop();
  bool Running() const { return running_.load(); }
  int LastError() const { return last_error_; }

  // The terminal's slave path ("/dev/pts/N") that stands for the station's COM1; empty when not
  // running.
  std::string SlavePath() const;

  // What the meter measures, read once per trigger on the meter's thread: the callback must be
  // safe to call from there. Defaults to 0 V.
  void SetVoltageSource(std::function<double()> source);
  void SetVoltage(double volts);
  void SetFault(MeterFault fault);
  // Called on the meter's thread with every program message received (without its line end).
  void SetMessageObserver(std::function<void(const std::string&)> observer);

  // The instrument's state as its front panel would show it.
  bool Remote() const;
  int TriggerCount() const;
  double RangeVolts() const;  // 0: autorange
  int TriggersServed() const;
  // Clock milliseconds the meter spent on the readings it served: integration and transfer at
  // 9600 baud, as a real instrument takes them (the slow fault's extra time left out). This is
  // time a station must wait however fast its own side is.
  int64_t BusyMs() const;
  // Every program message received (the last 1000), without line ends.
  std::vector<std::string> ReceivedMessages() const;

 private:
  struct PendingReply {
    bool active = false;
    bool never = false;  // abandoned by the meter (slow fault in virtual time)
    int64_t due_ms = 0;
    std::string text;
  };

  void Run();
  void HandleBytes(const char* data, size_t size);
  void HandleMessage(const std::string& line);
  void HandleUnit(const std::string& header, const std::string& parameters);
  void Answer(const std::string& text);
  void StartReading();
  double NoiseSigma(double range, double volts) const;
  void ResetState();
  void PushError(const char* error);
  int64_t PollTimeoutUs() const;
  void FlushOutput();
  void CloseDescriptors();

  Hp34401aOptions options_;
  std::atomic<bool> running_{false};
  int last_error_ = 0;
  int master_fd_ = -1;
  int slave_hold_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below
  std::string slave_path_;
  std::function<double()> source_;
  std::function<void(const std::string&)> observer_;
  MeterFault fault_;
  bool remote_ = false;
  int trigger_count_ = 1;
  double range_volts_ = 0.0;
  int triggers_served_ = 0;
  int64_t busy_ms_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::string> received_;
  std::mt19937_64 rng_;

  // Thread-only state.
  std::string line_;
  bool discarding_line_ = false;
  std::string output_;
  PendingReply pending_;
};

}  // namespace provar::bench
