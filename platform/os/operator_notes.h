// Causes an operator can look up: what the station tried when a step failed or chose between
// candidates (server address, image files found, serial port path). The console table keeps
// its fixed texts; these lines go to stderr and into the run record.
#pragma once

#include <string>
#include <vector>

#include "platform/os/printf_format.h"

namespace provar::notes {

// Formats one note (bounded), prints it on stderr as "provar: <note>" and keeps it for the
// run record. Safe from any thread.
void Note(const char* format, ...) PROVAR_PRINTF(1, 2);

// The notes kept since the last Clear(), oldest first.
std::vector<std::string> All();

void Clear();

}  // namespace provar::notes
