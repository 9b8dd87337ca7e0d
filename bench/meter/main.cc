// hp34401a-sim: a simulated HP34401A on a pseudo-terminal, for manual use and end-to-end runs.
// Prints "METER <slave path>" once it answers, serves a constant or scripted voltage and runs
// until interrupted (SIGINT or SIGTERM).
//
//   hp34401a-sim [--volts V | --script FILE] [--fault none|silent|noisy|slow] [--seed N]
//                [--idn TEXT] [--cal-string TEXT] [--reading-ms N] [--link PATH] [--log]
//   hp34401a-sim --help
//
// --log prints every command received on standard error.
//
// A script holds one voltage a line (blank lines and lines starting with '#' are skipped); each
// trigger takes the next one and the last one stays.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/meter/hp34401a_sim.h"
#include "provar_version.h"

namespace {

using provar::bench::Hp34401aOptions;
using provar::bench::Hp34401aSimulator;
using provar::bench::MeterFault;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: hp34401a-sim [--volts V | --script FILE] [--fault none|silent|noisy|slow]\n"
               "                    [--seed N] [--idn TEXT] [--cal-string TEXT] [--reading-ms N]\n"
               "                    [--link PATH] [--log]\n"
               "       hp34401a-sim --help | --version\n"
               "\n"
               "A simulated HP34401A on a pseudo-terminal. Prints \"METER <path>\" once it\n"
               "answers and runs until SIGINT or SIGTERM. --log prints every command received\n"
               "on standard error. A script holds one voltage a line; each trigger takes the\n"
               "next one and the last one stays.\n");
}

bool ParseFault(const char* text, MeterFault* fault) {
  struct Entry {
    const char* name;
    MeterFault fault;
  };
  static constexpr Entry kFaults[] = {{"none", MeterFault::kNone},
                                      {"silent", MeterFault::kSilent},
                                      {"noisy", MeterFault::kNoisy},
                                      {"slow", MeterFault::kSlow}};
  for (const Entry& e : kFaults) {
    if (std::strcmp(text, e.name) == 0) {
      *fault = e.fault;
      return true;
    }
  }
  return false;
}

bool ParseDouble(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == 0;
}

bool LoadScript(const char* path, std::vector<double>* values) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    double value = 0.0;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!ParseDouble(line.c_str() + first, &value)) return false;
    values->push_back(value);
  }
  return !values->empty();
}

// Hands out the script's values one trigger at a time; the last one stays.
class ScriptedVoltage {
 public:
  explicit ScriptedVoltage(std::vector<double> values) : values_(std::move(values)) {}
  double Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    double value = values_[next_];
    if (next_ + 1 < values_.size()) ++next_;
    return value;
  }

 private:
  std::mutex mutex_;
  std::vector<double> values_;
  size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Hp34401aOptions options;
  double volts = 0.0;
  std::vector<double> script;
  std::string link;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("hp34401a-sim %s\n", PROVAR_VERSION);
      return 0;
    }
    if (arg == "--log") {
      log = true;
      continue;
    }
    if (!value) {
      ok = false;
    } else if (arg == "--volts") {
      ok = ParseDouble(value, &volts);
    } else if (arg == "--script") {
      ok = LoadScript(value, &script);
    } else if (arg == "--fault") {
      ok = ParseFault(value, &options.fault);
    } else if (arg == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--idn") {
      options.identification = value;
    } else if (arg == "--cal-string") {
      options.calibration_string = value;
    } else if (arg == "--reading-ms") {
      double ms = 0.0;
      ok = ParseDouble(value, &ms) && ms >= 0.0 && ms <= 600000.0;
      options.reading_ms = static_cast<uint32_t>(ms);
    } else if (arg == "--link") {
      link = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "hp34401a-sim: bad argument %s%s%s\n", arg.c_str(), value ? " " : "",
                   value ? value : "");
      Usage(stderr);
      return 2;
    }
    ++i;
  }

  // Signals are taken by sigwait below; block them before the meter's thread starts so that it
  // never receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Hp34401aSimulator meter(options);
  std::shared_ptr<ScriptedVoltage> scripted;
  if (!script.empty()) {
    scripted = std::make_shared<ScriptedVoltage>(script);
    meter.SetVoltageSource([scripted] { return scripted->Next(); });
  } else {
    meter.SetVoltage(volts);
  }
  if (log) {
    meter.SetMessageObserver(
        [](const std::string& message) { std::fprintf(stderr, "> %s\n", message.c_str()); });
  }
  if (!meter.Start()) {
    std::fprintf(stderr, "hp34401a-sim: no pseudo-terminal: %s\n",
                 std::strerror(meter.LastError()));
    return 1;
  }
  std::string path = meter.SlavePath();
  if (!link.empty()) {
    ::unlink(link.c_str());
    if (::symlink(path.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "hp34401a-sim: cannot link %s: %s\n", link.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::printf("METER %s\n", path.c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&signals, &signal_number);
  meter.Stop();
  if (!link.empty()) ::unlink(link.c_str());
  return 0;
}
