#include "platform/os/system_error.h"

#include <cstring>

#include "platform/os/text.h"

namespace provar::os {

const char* ErrorText(int code, char* buf, size_t capacity) {
  char scratch[256];
  // The GNU strerror_r: the text may be its own static one or in scratch.
  const char* text = ::strerror_r(code, scratch, sizeof scratch);
  text::Copy(buf, capacity, text != nullptr ? text : "unknown error");
  return buf;
}

}  // namespace provar::os
