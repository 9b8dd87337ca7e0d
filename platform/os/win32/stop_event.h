// The stop request's event object, for the waits of this system.
#pragma once

#include <windows.h>

namespace provar::os {

// The event a stop request sets, while a request would be answered (stop::Armed()); else null.
HANDLE StopEvent();

}  // namespace provar::os
