// Entry point of both station programs; PROVAR_STATION_MODE is the compiled-in mode word.
#include <cstdio>

#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/console_window.h"
#include "src/sequencer/command_line.h"
#include "src/sequencer/run_record.h"
#include "src/sequencer/test_runner.h"

#ifndef PROVAR_STATION_MODE
#error "PROVAR_STATION_MODE must be defined by the build"
#endif

int main(int argc, char** argv) {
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
  provar::console::PlaceConsoleWindow(0, 0, 840, 680);
  double version = 0.0;
  BRX_ReadLibraryConfigS("BRX_LIBRARY_VERSION", &version);
  ConsolePrintf("BRX Version = %f\r\n\r\n", version);
  {
    provar::RunRecordWriter record(PROVAR_STATION_MODE);
    provar::TestRunner runner(PROVAR_STATION_MODE, &record);
    runner.Run();
  }
  ConsolePrintf("Press Enter key to contine");
  provar::console::ConsoleReadChar();
  return 0;
}
