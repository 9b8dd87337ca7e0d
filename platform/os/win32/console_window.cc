#include "platform/os/console_window.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace provar::console {

void PrepareConsole() {
  // The station's lines already end in "\r\n"; text mode would write "\r\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void PlaceConsoleWindow(int x, int y, int width, int height) {
  if (std::getenv("PROVAR_NO_WINDOW") != nullptr) return;
  // No console window (output redirected by a service, a terminal that hosts the program
  // without one): nothing to place.
  if (HWND window = ::GetConsoleWindow()) ::MoveWindow(window, x, y, width, height, TRUE);
}

}  // namespace provar::console
