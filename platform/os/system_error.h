// Texts for the system's error codes (errno on Linux; GetLastError and Windows Sockets codes on
// Windows), for notes that tell an operator why something failed.
#pragma once

#include <cstddef>

namespace provar::os {

// The system's text for `code`, stored bounded in buf; returns buf.
const char* ErrorText(int code, char* buf, size_t capacity);

}  // namespace provar::os
