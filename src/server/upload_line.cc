/*
 * Builds the upload request lines into caller buffers through LineBuilder, which formats each
 * piece into the room left and, after the first piece that does not fit whole, ignores all later
 * ones. Finish then hands back the length, or clears the buffer and returns 0, so a caller sees
 * either a complete line or an empty buffer.
 */
#include "src/server/upload_line.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/os/printf_format.h"

namespace provar {
namespace {

// Appends bounded pieces and remembers whether any piece failed to fit whole.
class LineBuilder {
 public:
  LineBuilder(char* buf, size_t capacity) : buf_(buf), capacity_(capacity) {
    if (capacity_ > 0) std::memset(buf_, 0, capacity_);
    overflow_ = capacity_ == 0;
  }

  PROVAR_PRINTF(2, 3) void Append(const char* format, ...) {
    if (overflow_) return;
    size_t room = capacity_ - length_;
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buf_ + length_, room, format, args);
    va_end(args);
    // vsnprintf returns the length it needed: with room 4, "}\r\n" (3) fits, but a 4-character
    // piece leaves no place for the terminator and counts as overflow.
    if (written < 0 || static_cast<size_t>(written) >= room) {
      overflow_ = true;
      return;
    }
    length_ += static_cast<size_t>(written);
  }

  // The identifier as 16 lower-case hexadecimal digits, most significant first.
  void AppendIdentifier(uint64_t id) { Append("%016" PRIx64, id); }

  size_t Finish() {
    if (!overflow_) return length_;
    if (capacity_ > 0) std::memset(buf_, 0, capacity_);
    return 0;
  }

 private:
  char* buf_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflow_ = false;
};

}  // namespace

size_t BuildResultLine(const char* word, const char* const* lines, int32_t count,
                       uint64_t device_id, char* buf, size_t capacity) {
  LineBuilder line(buf, capacity);
  line.Append("%s 0x", word);
  line.AppendIdentifier(device_id);
  line.Append(" {");
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) line.Append(";");
    line.Append("%s", lines[i] != nullptr ? lines[i] : "");
  }
  line.Append("}\r\n");
  return line.Finish();
}

size_t BuildCalibrationLine(CalReportEntry* entries, uint64_t device_id, char* buf,
                            size_t capacity) {
  LineBuilder line(buf, capacity);
  line.Append("cal 0x");
  line.AppendIdentifier(device_id);
  line.Append(" {");
  for (int i = 0; i < kCalReportEntries; ++i) {
    char* text = entries[i].text;
    if (text == nullptr) {
      // An entry without text becomes only a colon and its value.
      line.Append(":%.09f", entries[i].value);
    } else {
      // Cuts the caller's text in place at its first CR or LF, so an entry cannot end the request
      // line early.
      text[std::strcspn(text, "\r\n")] = 0;
      line.Append("%s", text);
      if (std::strchr(text, ':') == nullptr) line.Append(":%.09f", entries[i].value);
    }
    if (i + 1 < kCalReportEntries) line.Append(";");
  }
  line.Append("}\r\n");
  return line.Finish();
}

}  // namespace provar
