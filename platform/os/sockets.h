// Socket library start and release. POSIX sockets need no start-up; these keep the program's
// calling order (start by the server client, release once at the end of the run).
#pragma once

namespace provar::sockets {

// Starts the socket library; returns 0 and the version obtained (major in the low byte,
// minor in the high byte, 2.2 is 0x0202).
int Startup(unsigned short requested_version, unsigned short* obtained_version);

// Releases the socket library; safe to call when it was never started.
int Cleanup();

// Last socket error of the calling thread (errno on POSIX).
int LastError();

}  // namespace provar::sockets
