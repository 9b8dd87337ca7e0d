// The station programs' command line. A station run takes no arguments; the two informational
// options answer without touching the device, the meter, the server or any file, and anything
// else is refused, so that a mistyped option never starts a run that programs a device.
#pragma once

#include <cstdint>
#include <cstdio>

namespace provar {

enum class CommandLineAction { kRun, kHelp, kVersion, kRefuse };

// kRun for no arguments; kHelp or kVersion for "--help" or "--version" alone; kRefuse for
// anything else.
CommandLineAction ParseCommandLine(int argc, const char* const* argv);

// "provar-final" or "provar-cal" for their mode words, "provar" for any other.
const char* StationProgramName(uint32_t station_mode);

// Usage text (what the program does, its options and where its settings come from).
void PrintUsage(std::FILE* out, uint32_t station_mode);

// One line: program and project version, test module and framework versions, mode word.
void PrintVersion(std::FILE* out, uint32_t station_mode);

}  // namespace provar
