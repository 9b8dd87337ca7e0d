/*
 * Decides from its arguments what a station program does and prints the help and version texts,
 * naming the program by its compiled mode word. main calls ParseCommandLine before anything else
 * and prints a text only for kHelp or kVersion.
 */
#include "src/sequencer/command_line.h"

#include <cstring>

#include "provar_version.h"
#include "src/sequencer/test_context.h"

namespace provar {

CommandLineAction ParseCommandLine(int argc, const char* const* argv) {
  // An argc of 0 and an argc of 1 both mean no arguments, so both run.
  if (argc <= 1) return CommandLineAction::kRun;
  // Two or more arguments are refused before any is compared, so "--help --version" is refused
  // rather than answering either.
  if (argc > 2 || !argv[1]) return CommandLineAction::kRefuse;
  if (std::strcmp(argv[1], "--help") == 0) return CommandLineAction::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return CommandLineAction::kVersion;
  return CommandLineAction::kRefuse;
}

// Any mode word other than the two station words, including 0, gets the plain name; the same name
// also begins the run record's file name.
const char* StationProgramName(uint32_t station_mode) {
  if (station_mode == kFinalStationMode) return "provar-final";
  if (station_mode == kCalStationMode) return "provar-cal";
  return "provar";
}

void PrintUsage(std::FILE* out, uint32_t station_mode) {
  const char* name = StationProgramName(station_mode);
  std::fprintf(
      out,
      "usage: %s [--help | --version]\n"
      "\n"
      "Without arguments runs the station's test sequence (mode 0x%X) against the\n"
      "device on the bench, prints the result table and waits for Enter.\n"
      "\n"
      "  --help     this text\n"
      "  --version  program and test module versions\n"
      "\n"
      "Settings come from ProvarK4.cfg in the working folder and from the environment:\n"
      "BRX_USB, BRX_TCP_PORT, BRX_TIMEOUT_MS, PROVAR_COM1, PROVAR_TIME_SCALE,\n"
      "PROVAR_TIME_ORIGIN, PROVAR_SERVER_ADDRESS, PROVAR_SERVER_PORT, PROVAR_RECORDS_DIR,\n"
      "PROVAR_NO_WINDOW. PROVAR_SERVER_ADDRESS, PROVAR_SERVER_PORT, PROVAR_RECORDS_DIR and\n"
      "PROVAR_COM1 may also be set in provar-station.conf in the working folder\n"
      "(\"NAME = value\" lines); the environment wins (see README).\n",
      name, station_mode);
}

void PrintVersion(std::FILE* out, uint32_t station_mode) {
  // The project's version (the packages'), then the test module and framework the station is.
  std::fprintf(out, "%s %s: ProvarK4 %0.02f, Provar %0.02f, station mode 0x%X\n",
               StationProgramName(station_mode), PROVAR_VERSION, kModuleVersion, kFrameworkVersion,
               station_mode);
}

}  // namespace provar
