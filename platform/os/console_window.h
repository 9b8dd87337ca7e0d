// The console the station prints to: its window's place and size, and the output's mode.
#pragma once

namespace provar::console {

// Puts standard output in the mode the station's texts expect: written as they are, so that a
// "\r\n" stays "\r\n" (Windows would otherwise turn every "\n" into "\r\n"). Called by the entry
// point before anything is printed.
void PrepareConsole();

// Places the console window at x,y (pixels) at the given size: the console window itself on
// Windows; on Linux, where a terminal has no window of its own to move, the usual xterm control
// sequence, only when standard output is a terminal. Does nothing when PROVAR_NO_WINDOW is set.
void PlaceConsoleWindow(int x, int y, int width, int height);

}  // namespace provar::console
