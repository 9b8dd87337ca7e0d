/*
 * Routes all console text through one place: ConsolePrintf formats the text, then either appends
 * it to the text held while any Batch lives or passes it to Emit, which writes to the installed
 * sink or else to stdout with a flush. Batch nesting is one shared depth counter, and
 * ConsoleCapture works by installing a sink that appends to its own string.
 */
#include "platform/os/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os/stop_request.h"
#include "platform/os/system_waits.h"

namespace provar::console {
namespace {

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

struct Pending {
  int depth = 0;
  std::string text;
};

Pending& Held() {
  static Pending pending;
  return pending;
}

void Emit(std::string_view text) {
  if (Sink()) {
    Sink()(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

Batch::Batch() { ++Held().depth; }

Batch::~Batch() {
  Pending& held = Held();
  // Only the outermost Batch emits, and only when something was printed while it lived.
  if (--held.depth > 0 || held.text.empty()) return;
  Emit(held.text);
  held.text.clear();
}

int ConsolePrintf(const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so the second pass formats from this copy.
  va_copy(copy, args);
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(copy);
    return needed;
  }
  std::string_view text;
  std::vector<char> large;
  // The terminating zero needs a byte too: 1023 characters fit the 1024-byte buffer, while 1024 go
  // to a heap buffer of 1025 bytes.
  if (static_cast<size_t>(needed) < sizeof small) {
    text = std::string_view(small, static_cast<size_t>(needed));
  } else {
    large.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(large.data(), large.size(), format, copy);
    text = std::string_view(large.data(), static_cast<size_t>(needed));
  }
  va_end(copy);
  if (Held().depth > 0) {
    Held().text.append(text);
  } else {
    Emit(text);
  }
  return needed;
}

int ConsoleReadChar() {
  // Wait for input together with a stop request, so that Ctrl-C at the prompt is answered.
  stop::Honour();
  if (stop::Armed() && os::WaitForInputOrStop()) stop::Honour();
  char c = 0;
  if (std::scanf("%c", &c) != 1) return EOF;
  return static_cast<unsigned char>(c);
}

void SetConsoleSink(std::function<void(std::string_view)> sink) { Sink() = std::move(sink); }

ConsoleCapture::ConsoleCapture() {
  SetConsoleSink([this](std::string_view t) { text_.append(t); });
}

ConsoleCapture::~ConsoleCapture() { SetConsoleSink(nullptr); }

}  // namespace provar::console
