// The running program as the system knows it.
#pragma once

namespace provar::os {

// The process's number (for file names that must differ between runs started the same second).
int ProcessId();

// The program's short name ("provar-cal"), for notes and statistics.
const char* ProgramName();

}  // namespace provar::os
