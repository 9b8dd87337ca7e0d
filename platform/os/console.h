// The program's one console routine: every text the station prints goes through ConsolePrintf.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/os/printf_format.h"

namespace provar::console {

// printf-style output to standard output (or to the installed sink). Returns characters written.
int ConsolePrintf(const char* format, ...) PROVAR_PRINTF(1, 2);

// Reads one character from standard input ("%c"); returns EOF when input is closed. A stop
// request (platform/os/stop_request.h) ends the wait and runs its action.
int ConsoleReadChar();

// Holds what ConsolePrintf prints while it lives and passes it on in one piece when it ends, so
// that a screen drawn line by line reaches the terminal in one write, not one per line. Nests
// (the outermost one passes it on). Keep it around printing only: a wait inside would hold the
// text back from the operator.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// Redirects console output (tests); an empty function restores standard output.
void SetConsoleSink(std::function<void(std::string_view)> sink);

// Collects everything printed while it lives (tests).
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  const std::string& Text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace provar::console

using provar::console::ConsolePrintf;
