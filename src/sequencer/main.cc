// Entry point of both station programs; PROVAR_STATION_MODE is the compiled-in mode word.
#include <cstdio>
#include <cstdlib>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/console_window.h"
#include "platform/os/serial_port.h"
#include "platform/os/stop_request.h"
#include "src/config/station_settings.h"
#include "src/instruments/meter.h"
#include "src/sequencer/command_line.h"
#include "src/sequencer/run_record.h"
#include "src/sequencer/test_runner.h"

#ifndef PROVAR_STATION_MODE
#error "PROVAR_STATION_MODE must be defined by the build"
#endif

namespace {

provar::TestRunner* g_runner = nullptr;

// Answers a stop request (Linux: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C, Ctrl-Break, the
// console closed) at the station's next wait: the run record is finished, the meter released,
// the device handles closed, and the program ends with 128 + the signal's number (130 for Ctrl-C
// and SIGINT, 143 for SIGTERM and a closed console, 129 for SIGHUP, 149 for Ctrl-Break).
[[noreturn]] void EndInterruptedRun(int signal_number) {
  if (g_runner) {
    g_runner->Abort(signal_number);
  } else {
    provar::ReleaseHeldMeter();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  provar::stop::ActionFinished();
  std::_Exit(128 + signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  provar::console::PrepareConsole();
  // Answered before anything else: no clock, window, device, meter, server or record.
  switch (provar::ParseCommandLine(argc, argv)) {
    case provar::CommandLineAction::kHelp:
      provar::PrintUsage(stdout, PROVAR_STATION_MODE);
      return 0;
    case provar::CommandLineAction::kVersion:
      provar::PrintVersion(stdout, PROVAR_STATION_MODE);
      return 0;
    case provar::CommandLineAction::kRefuse:
      std::fprintf(stderr,
                   "%s: refused arguments:", provar::StationProgramName(PROVAR_STATION_MODE));
      for (int i = 1; i < argc; ++i) std::fprintf(stderr, " %s", argv[i]);
      std::fprintf(stderr, "\n");
      provar::PrintUsage(stderr, PROVAR_STATION_MODE);
      return 2;
    case provar::CommandLineAction::kRun:
      break;
  }
  provar::clock::ConfigureFromEnvironment();
  provar::serial::SetCom1Setting(provar::StationSetting("PROVAR_COM1"));
  provar::stop::SetAction(EndInterruptedRun);
  provar::stop::InstallSignalHandlers();
  provar::console::PlaceConsoleWindow(0, 0, 840, 680);
  double version = 0.0;
  BRX_ReadLibraryConfigS("BRX_LIBRARY_VERSION", &version);
  ConsolePrintf("BRX Version = %f\r\n\r\n", version);
  {
    provar::RunRecordWriter record(PROVAR_STATION_MODE);
    provar::TestRunner runner(PROVAR_STATION_MODE, &record);
    g_runner = &runner;
    runner.Run();
    g_runner = nullptr;
  }
  ConsolePrintf("Press Enter key to contine");
  provar::console::ConsoleReadChar();
  return 0;
}
