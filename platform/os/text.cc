/*
 * Fills fixed character buffers by bounded formatting, appending and copying, and returns the
 * length actually stored, which stays below capacity whenever capacity is nonzero. Append and
 * AppendLimited share AppendV, which finds the current end with BoundedLength and formats into the
 * room after it. Clamp turns a vsnprintf result into that stored length.
 */
#include "platform/os/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace provar::text {
namespace {

size_t Clamp(int written, size_t room) {
  if (written < 0) return 0;
  // vsnprintf reports the length it wanted, not what fit: with room 8 and 12 characters wanted, 7
  // fit before the terminator, so 7 is returned.
  return static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room - 1;
}

}  // namespace

size_t BoundedLength(const char* buf, size_t capacity) {
  const void* end = std::memchr(buf, 0, capacity);
  return end ? static_cast<size_t>(static_cast<const char*>(end) - buf) : capacity;
}

size_t Format(char* buf, size_t capacity, const char* format, ...) {
  if (capacity == 0) return 0;
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(buf, capacity, format, args);
  va_end(args);
  if (written < 0) buf[0] = 0;
  return Clamp(written, capacity);
}

namespace {

size_t AppendV(char* buf, size_t capacity, size_t limit, const char* format, va_list args) {
  if (capacity == 0) return 0;
  size_t used = BoundedLength(buf, capacity);
  if (used >= capacity) {
    buf[capacity - 1] = 0;
    return capacity - 1;
  }
  size_t room = capacity - used;
  // The limit counts characters, so one more byte is kept for the terminator: used 3, capacity 20
  // and limit 5 give room 6.
  if (limit + 1 < room) room = limit + 1;
  int written = std::vsnprintf(buf + used, room, format, args);
  if (written < 0) buf[used] = 0;
  return used + Clamp(written, room);
}

}  // namespace

size_t AppendLimited(char* buf, size_t capacity, size_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = AppendV(buf, capacity, limit, format, args);
  va_end(args);
  return length;
}

size_t Append(char* buf, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = AppendV(buf, capacity, capacity, format, args);
  va_end(args);
  return length;
}

size_t Copy(char* buf, size_t capacity, const char* src) {
  if (capacity == 0) return 0;
  size_t n = src ? BoundedLength(src, capacity - 1) : 0;
  if (n) std::memcpy(buf, src, n);
  buf[n] = 0;
  return n;
}

}  // namespace provar::text
