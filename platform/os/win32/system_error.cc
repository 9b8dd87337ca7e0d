/*
 * Turns a Windows error code into a one-line note in the caller's buffer and returns that buffer:
 * the system's message with trailing line breaks and spaces cut, followed by the code, or "system
 * error" and the code when the system has no text.
 */
#include "platform/os/system_error.h"

#include <windows.h>

#include "platform/os/text.h"

namespace provar::os {

const char* ErrorText(int code, char* buf, size_t capacity) {
  char scratch[256] = {};
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, scratch, sizeof scratch, nullptr);
  // The system's texts end in ".\r\n"; a note is one line.
  size_t end = length;
  while (end > 0 &&
         (scratch[end - 1] == '\r' || scratch[end - 1] == '\n' || scratch[end - 1] == ' ')) {
    --end;
  }
  scratch[end] = 0;
  if (end == 0) {
    text::Format(buf, capacity, "system error %d", code);
  } else {
    text::Format(buf, capacity, "%s (%d)", scratch, code);
  }
  return buf;
}

}  // namespace provar::os
