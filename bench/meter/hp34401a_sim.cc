/*
 * Simulates the meter behind a pseudo-terminal. Start opens and configures the terminal, then runs
 * Run on a thread that polls the master side for command bytes and a wake pipe for Stop.
 * HandleBytes builds lines, HandleMessage records each line and splits it into units, and
 * HandleUnit changes instrument state or queues answers in output_. READ? goes through
 * StartReading, which builds every reading at once and parks the text in pending_ until its due
 * time on the shared clock; Run then moves it into output_ and FlushOutput writes it. State read
 * by the public getters is behind mutex_, while line_, output_ and pending_ are used only by the
 * meter's thread once it runs.
 */
#include "bench/meter/hp34401a_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench/meter/scpi_command.h"
#include "platform/os/clock.h"

namespace provar::bench {
namespace {

// Longest line kept; a longer line is dropped whole and queues one -350 error.
constexpr size_t kMaxLine = 4096;
// Cap on received_; the oldest message goes first.
constexpr size_t kMaxKeptMessages = 1000;
// PushError drops errors past the 20th without notice.
constexpr size_t kMaxErrors = 20;  // the instrument's error queue
constexpr int kMaxTriggerCount = 50000;
// Ascending order matters: AutoRange and ParseRangeParameter both take the first range that fits.
constexpr double kRanges[] = {0.1, 1.0, 10.0, 100.0, 1000.0};

// Largest reading a range shows before overload: 20 % over range, 1050 V on the 1000 V range.
double RangeLimit(double range) { return range >= 1000.0 ? 1050.0 : range * 1.2; }

// The range autorange settles on for a value.
double AutoRange(double volts) {
  // For example, 1.15 V fails the 0.1 V range (limit 0.12) and fits the 1 V range (limit 1.2), so
  // 1 V is chosen.
  for (double range : kRanges) {
    if (std::fabs(volts) <= RangeLimit(range)) return range;
  }
  // Above 1050 V the top range is still returned, and the reading then shows overload.
  return 1000.0;
}

// Milliseconds the serial line needs for a reply: 11 bit times a character (start, 8 data, 2
// stop) at 9600 baud.
int64_t TransferMs(size_t bytes) { return static_cast<int64_t>(bytes) * 11 * 1000 / 9600; }

// Turns the first comma-separated parameter into a range: 0 (autorange) for empty or DEF, the
// bottom range for MIN, the top for MAX, else the smallest range at or above the value's
// magnitude. For example, "5.5,0.001" becomes 10.
bool ParseRangeParameter(const std::string& text, double* range) {
  // With no comma, find returns npos and substr keeps the whole text.
  std::string first = text.substr(0, text.find(','));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (first.empty() || first == "DEF") {
    *range = 0.0;
    return true;
  }
  if (first == "MIN") {
    *range = kRanges[0];
    return true;
  }
  if (first == "MAX") {
    *range = 1000.0;
    return true;
  }
  char* end = nullptr;
  double value = std::strtod(first.c_str(), &end);
  // Rejects text with no digits, trailing characters, infinity and NaN.
  if (end == first.c_str() || *end != 0 || !std::isfinite(value)) return false;
  // A negative range counts by its magnitude: -2 selects 10.
  value = std::fabs(value);
  for (double r : kRanges) {
    if (value <= r) {
      *range = r;
      return true;
    }
  }
  // Above 1000, for example 1500: the callers queue -222.
  return false;
}

}  // namespace

void FormatHp34401aReading(double volts, char out[16]) {
  // Infinite, NaN and huge values become the overload value, keeping their sign bit.
  if (!std::isfinite(volts) || std::fabs(volts) >= 9.9e37) {
    volts = std::signbit(volts) ? -kHp34401aOverload : kHp34401aOverload;
  }
  // Values this small would need three exponent digits and break the 15-character field.
  if (std::fabs(volts) < 1e-99) volts = 0.0;  // two exponent digits only
  // Sign, digit, point, 8 digits, 'E', sign and 2 exponent digits make 15 characters.
  int n = std::snprintf(out, 16, "%+.8E", volts);
  if (n != 15)
    std::snprintf(out, 16, "%s", std::signbit(volts) ? "-9.90000000E+37" : "+9.90000000E+37");
}

// fault_ starts from the options and SetFault can change it later; the seeded rng_ makes the noise
// repeatable.
Hp34401aSimulator::Hp34401aSimulator(Hp34401aOptions options)
    : options_(std::move(options)), fault_(options_.fault), rng_(options_.seed) {}

// Stop returns at once when the meter never ran.
Hp34401aSimulator::~Hp34401aSimulator() { Stop(); }

bool Hp34401aSimulator::Start() {
  if (running_) {
    last_error_ = EBUSY;
    return false;
  }
  // errno is saved before CloseDescriptors, whose close calls could change it; whatever was opened
  // so far is closed.
  auto fail = [this]() {
    last_error_ = errno;
    CloseDescriptors();
    return false;
  };
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) return fail();
  if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) return fail();
  char path[128];
  if (::ptsname_r(master_fd_, path, sizeof path) != 0) return fail();
  // Holding the slave open keeps the master from seeing a hang-up each time the station closes
  // its port, and keeps the raw settings between station runs.
  slave_hold_fd_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_hold_fd_ < 0) return fail();
  // The slave gets raw mode at 9600 baud, so the station's port opens with these settings.
  termios tio{};
  if (::tcgetattr(slave_hold_fd_, &tio) != 0) return fail();
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  if (::tcsetattr(slave_hold_fd_, TCSANOW, &tio) != 0) return fail();
  // A non-blocking master lets reads and FlushOutput's writes return instead of stalling the loop.
  if (::fcntl(master_fd_, F_SETFL, ::fcntl(master_fd_, F_GETFL) | O_NONBLOCK) != 0) return fail();
  // Stop writes into this pipe to interrupt the thread's ppoll.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slave_path_ = path;
    // Each start resets trigger count, range, remote state and the error queue; triggers_served_,
    // busy_ms_ and received_ carry over.
    ResetState();
    remote_ = false;
    errors_.clear();
  }
  // No lock is needed here because the thread has not started yet.
  line_.clear();
  output_.clear();
  pending_ = PendingReply{};
  // Set before the thread starts, or Run's loop would exit at once.
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Hp34401aSimulator::Stop() {
  // The exchange makes a second call return without doing anything.
  if (!running_.exchange(false)) return;
  char wake = 1;
  (void)!::write(wake_pipe_[1], &wake, 1);
  // Joined before the descriptors close, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  CloseDescriptors();
  std::lock_guard<std::mutex> lock(mutex_);
  slave_path_.clear();
}

// Each descriptor is set to -1, so a second call or a later Start finds nothing stale.
void Hp34401aSimulator::CloseDescriptors() {
  for (int* fd : {&master_fd_, &slave_hold_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string Hp34401aSimulator::SlavePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slave_path_;
}

void Hp34401aSimulator::SetVoltageSource(std::function<double()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(source);
}

void Hp34401aSimulator::SetVoltage(double volts) {
  SetVoltageSource([volts] { return volts; });
}

void Hp34401aSimulator::SetMessageObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void Hp34401aSimulator::SetFault(MeterFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

bool Hp34401aSimulator::Remote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_;
}

int Hp34401aSimulator::TriggerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trigger_count_;
}

double Hp34401aSimulator::RangeVolts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return range_volts_;
}

int Hp34401aSimulator::TriggersServed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return triggers_served_;
}

int64_t Hp34401aSimulator::BusyMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_ms_;
}

std::vector<std::string> Hp34401aSimulator::ReceivedMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Only trigger count and range return to their defaults; remote state and the error queue stay.
void Hp34401aSimulator::ResetState() {
  trigger_count_ = 1;
  range_volts_ = 0.0;
}

// Callers hold mutex_.
void Hp34401aSimulator::PushError(const char* error) {
  if (errors_.size() < kMaxErrors) errors_.emplace_back(error);
}

// Real microseconds to wait for the pending reply; -1 (no reply due, or one abandoned) makes ppoll
// wait with no timeout. For example, 10 clock ms left with Scale() 0.01 gives 100 µs, and results
// are clamped to 1..50000.
int64_t Hp34401aSimulator::PollTimeoutUs() const {
  if (!pending_.active || pending_.never) return -1;
  int64_t remaining = pending_.due_ms - clock::MonotonicMs();
  if (remaining <= 0) return 0;
  // In microseconds: with scaled time a reading is due well within one real millisecond.
  double real_us = std::ceil(static_cast<double>(remaining) * 1000.0 * clock::Scale());
  // Look again now and then: the clock may be virtual and moved on by someone else.
  return real_us > 50'000.0 ? 50'000 : (real_us < 1.0 ? 1 : static_cast<int64_t>(real_us));
}

void Hp34401aSimulator::Run() {
  char buffer[512];
  while (running_) {
    pollfd fds[2] = {};
    fds[0].fd = master_fd_;
    // POLLOUT is asked for only while output waits; otherwise ppoll would return at once on every
    // pass.
    fds[0].events = static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT));
    fds[1].fd = wake_pipe_[0];
    fds[1].events = POLLIN;
    // A reading due within the clock's yielded tail is waited for by looking again after
    // yielding the processor, not on a timer that would wake this thread late.
    int64_t timeout_us = PollTimeoutUs();
    if (timeout_us > 0 && timeout_us <= clock::kYieldedTailRealUs) {
      sched_yield();
      timeout_us = 0;
    } else if (timeout_us > clock::kYieldedTailRealUs) {
      // Waking a tail early lets the next pass take the yield branch and meet the due time.
      timeout_us -= clock::kYieldedTailRealUs;
    }
    // A zero timeout makes ppoll return at once.
    timespec timeout{timeout_us / 1'000'000, (timeout_us % 1'000'000) * 1000};
    int ready = ::ppoll(fds, 2, timeout_us < 0 ? nullptr : &timeout, nullptr);
    // EINTR goes round the loop again; any other error ends the thread.
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
      // A read of 0 or -1 (nothing there yet) is ignored.
      if (n > 0) HandleBytes(buffer, static_cast<size_t>(n));
    }
    // Bytes read in this pass come first: a command among them has already cancelled the reply in
    // HandleMessage.
    if (pending_.active && !pending_.never && clock::MonotonicMs() >= pending_.due_ms) {
      output_ += pending_.text;
      pending_ = PendingReply{};
    }
    FlushOutput();
  }
}

void Hp34401aSimulator::FlushOutput() {
  while (!output_.empty()) {
    ssize_t n = ::write(master_fd_, output_.data(), output_.size());
    if (n <= 0) return;  // the terminal is full: poll tells when it drains
    output_.erase(0, static_cast<size_t>(n));
  }
}

// '\n' ends a message, '\r' is dropped anywhere, and bytes past kMaxLine throw away the rest of
// the line.
void Hp34401aSimulator::HandleBytes(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (!discarding_line_) HandleMessage(line_);
      line_.clear();
      discarding_line_ = false;
    } else if (c == '\r') {
      continue;
    } else if (line_.size() < kMaxLine) {
      line_.push_back(c);
    } else if (!discarding_line_) {
      discarding_line_ = true;
      std::lock_guard<std::mutex> lock(mutex_);
      PushError("-350,\"Queue overflow\"");
    }
  }
}

void Hp34401aSimulator::HandleMessage(const std::string& line) {
  MeterFault fault;
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing the front keeps the last 1000 messages.
    if (received_.size() >= kMaxKeptMessages) received_.erase(received_.begin());
    received_.push_back(line);
    // Fault and observer are copied under the lock, so the observer runs without mutex_ held.
    fault = fault_;
    observer = observer_;
  }
  if (observer) observer(line);
  // A silent meter records the message but changes nothing, and a reading already under way still
  // completes.
  if (fault == MeterFault::kSilent) return;
  // A new command while a reading is under way ends that reading; its answer is lost.
  if (pending_.active) {
    pending_ = PendingReply{};
    std::lock_guard<std::mutex> lock(mutex_);
    PushError("-410,\"Query INTERRUPTED\"");
  }
  // Units run in order, so "CONF:VOLT:DC 10;READ?" configures before it reads.
  for (const ScpiUnit& unit : SplitProgramMessage(line)) HandleUnit(unit.header, unit.parameters);
}

void Hp34401aSimulator::Answer(const std::string& text) { output_ += text + "\r\n"; }

void Hp34401aSimulator::HandleUnit(const std::string& header, const std::string& parameters) {
  auto is = [&header](const char* pattern) { return HeaderMatches(header, pattern); };
  // READ? is handled before the lock because StartReading takes mutex_ itself.
  if (is("READ?")) {
    StartReading();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (is("*IDN?")) {
    Answer(options_.identification);
  } else if (is("CALibration:STRing?")) {
    Answer(options_.calibration_string);
  } else if (is("*RST")) {
    ResetState();
  } else if (is("*CLS")) {
    errors_.clear();
  } else if (is("SYSTem:REMote") || is("SYSTem:RWLock")) {
    remote_ = true;
  } else if (is("SYSTem:LOCal")) {
    remote_ = false;
  } else if (is("SYSTem:ERRor?")) {
    // The error queue is first in, first out.
    if (errors_.empty()) {
      Answer("+0,\"No error\"");
    } else {
      Answer(errors_.front());
      errors_.erase(errors_.begin());
    }
  } else if (is("CONFigure:VOLTage:DC") || is("CONFigure:VOLTage")) {
    // CONFigure with no parameter selects autorange.
    double range = 0.0;
    if (!ParseRangeParameter(parameters, &range)) {
      // A bad range changes nothing, not even the trigger count.
      PushError("-222,\"Data out of range\"");
      return;
    }
    range_volts_ = range;
    trigger_count_ = 1;  // a configuration presets one reading per trigger
  } else if (is("VOLTage:DC:RANGe") || is("VOLTage:RANGe")) {
    double range = 0.0;
    if (!ParseRangeParameter(parameters, &range))
      PushError("-222,\"Data out of range\"");
    else
      range_volts_ = range;
  } else if (is("VOLTage:DC:NPLCycles") || is("VOLTage:NPLCycles")) {
    // Checked, not modelled: a reading takes reading_ms whatever the integration time.
    char* end = nullptr;
    double nplc = std::strtod(parameters.c_str(), &end);
    // Accepts values in (0, 100]; MIN, MAX, DEF and NaN fail and queue -222.
    if (end == parameters.c_str() || !(nplc > 0.0 && nplc <= 100.0)) {
      PushError("-222,\"Data out of range\"");
    }
  } else if (is("DETector:BANDwidth") || is("ZERO:AUTO") || is("INPut:IMPedance:AUTO")) {
    // Accepted; they change nothing the simulation models.
  } else if (is("TRIGger:COUNt")) {
    char* end = nullptr;
    long count = std::strtol(parameters.c_str(), &end, 10);
    // Parameters arrive trimmed, so "64" is accepted, while "0", "50001" and "MIN" are rejected.
    if (end == parameters.c_str() || *end != 0 || count < 1 || count > kMaxTriggerCount) {
      PushError("-222,\"Data out of range\"");
    } else {
      trigger_count_ = static_cast<int>(count);
    }
  } else {
    PushError("-113,\"Undefined header\"");
  }
}

// Sigma scales with the range, using autorange's range when the range is 0: 2e-5 V on 10 V, or
// 0.05 V when noisy. Callers hold mutex_.
double Hp34401aSimulator::NoiseSigma(double range, double volts) const {
  double effective = range > 0.0 ? range : AutoRange(volts);
  return effective * (fault_ == MeterFault::kNoisy ? 5e-3 : 2e-6);
}

void Hp34401aSimulator::StartReading() {
  std::function<double()> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The source is copied under the lock and called without it, so a slow callback does not block
    // the getters.
    source = source_;
  }
  // The source is called once per READ?: every reading of the trigger count shares this value with
  // its own noise.
  double volts = source ? source() : 0.0;
  std::string text;
  int64_t duration_ms = 0;
  bool slow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    double range = range_volts_;
    // Autorange allows up to 1050 V; a fixed range allows 1.2 times itself, so 12.5 V on the 10 V
    // range reads as overload.
    double limit = RangeLimit(range > 0.0 ? range : 1000.0);
    std::normal_distribution<double> noise(0.0, NoiseSigma(range, volts));
    char field[16];
    for (int i = 0; i < trigger_count_; ++i) {
      double value = volts + noise(rng_);
      if (std::fabs(value) > limit) value = value < 0 ? -kHp34401aOverload : kHp34401aOverload;
      FormatHp34401aReading(value, field);
      if (i) text += ',';
      text += field;
    }
    text += "\r\n";
    // Counts READ? commands, not single readings.
    ++triggers_served_;
    slow = fault_ == MeterFault::kSlow;
    // The station's 20 s is a guard with a real-time floor in scaled time: a slow reading
    // outlasts the guard as the shared clock computes it.
    const int64_t slow_ms =
        std::max<int64_t>(options_.slow_extra_ms, clock::GuardMs(20'000) + 5'000);
    // For example, 64 readings at 150 ms take 9600 ms; the 1025-byte reply (64 × 15 characters, 63
    // commas, CR LF) adds 1174 ms, for 10774 ms.
    const int64_t physics_ms =
        static_cast<int64_t>(trigger_count_) * options_.reading_ms + TransferMs(text.size());
    busy_ms_ += physics_ms;
    duration_ms = physics_ms + (slow ? slow_ms : 0);
  }
  // Replaces any earlier reply; HandleMessage has already cleared one under way.
  pending_ = PendingReply{};
  pending_.active = true;
  pending_.text = std::move(text);
  if (clock::CurrentMode() == clock::Mode::kVirtual) {
    // Nothing real passes in virtual time: the meter takes its time by moving the clock on. A
    // slow reading never finishes before the station gives up on it.
    clock::AdvanceVirtualMs(duration_ms);
    // Due as soon as the clock has moved on; never keeps a slow reply from being sent at all.
    pending_.due_ms = clock::MonotonicMs();
    pending_.never = slow;
  } else {
    // Due duration_ms clock milliseconds later; PollTimeoutUs turns this into real waiting.
    pending_.due_ms = clock::MonotonicMs() + duration_ms;
  }
}

}  // namespace provar::bench
