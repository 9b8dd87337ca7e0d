#include "platform/os/console_window.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace provar::console {

void PrepareConsole() {}

void PlaceConsoleWindow(int x, int y, int width, int height) {
  if (!isatty(STDOUT_FILENO) || std::getenv("PROVAR_NO_WINDOW") != nullptr) return;
  // xterm window operations: move to x,y and resize to height x width pixels. Terminals that do
  // not support them ignore the sequences.
  std::printf("\x1b[3;%d;%dt\x1b[4;%d;%dt", x, y, height, width);
  std::fflush(stdout);
}

}  // namespace provar::console
