// Entry point of both station programs; PROVAR_STATION_MODE is the compiled-in mode word.
#include "platform/morvanem/brx.h"
#include "platform/os/clock.h"
#include "platform/os/console.h"
#include "platform/os/console_window.h"
#include "src/sequencer/run_record.h"
#include "src/sequencer/test_runner.h"

#ifndef PROVAR_STATION_MODE
#error "PROVAR_STATION_MODE must be defined by the build"
#endif

int main() {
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
