// Console window placement. A terminal has no window of its own to move; where standard output
// is a terminal we ask it (by the usual xterm control sequence) for the size, never otherwise.
#pragma once

namespace provar::console {

// Places the console at the screen's top left corner at the given size in pixels.
// Prints nothing when standard output is not a terminal or PROVAR_NO_WINDOW is set.
void PlaceConsoleWindow(int x, int y, int width, int height);

}  // namespace provar::console
