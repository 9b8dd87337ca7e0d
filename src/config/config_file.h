// The station configuration file "ProvarK4.cfg": loaded once into a process-wide table of 32
// name/value slots, then looked up by name as text or as a number.
#pragma once

#include <cstdint>
#include <cstdio>

#include "src/config/config_line.h"

namespace provar {

inline constexpr int kConfigSlots = 32;
inline constexpr char kConfigFileName[] = "ProvarK4.cfg";

// Reads "ProvarK4.cfg" from the working directory into the table from slot 0. Returns 0 and the
// number of slots filled, or 1 when the file cannot be opened or is not a regular file (table
// and count untouched).
int32_t LoadConfigFile(int32_t* count);

// Reads an open stream the same way (the file loader and tests use it); returns 0.
int32_t LoadConfigStream(std::FILE* file, int32_t* count);

// Copies the value (line feed included) of the first slot named exactly `name` into text
// (kConfigTextSize bytes). Returns 0, or 1 when no slot has that name (text untouched).
int32_t GetConfigText(const char* name, char* text);

// The number of the first slot named exactly `name`. Returns 0, or 1 when none matches
// (number untouched).
int32_t GetConfigNumber(const char* name, double* number);

// The table itself (kConfigSlots entries), for inspection.
const ConfigEntry* ConfigTable();

// Zero-fills the table as at program start (tests).
void ClearConfigTable();

}  // namespace provar
