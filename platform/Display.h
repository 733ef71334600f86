#pragma once

namespace platform {

// The main screen's scale: its horizontal dots per inch, truncated, divided by 72 (1 on a
// standard screen, 2 on a high-density one). 1.0 until the window reports its screen.
double ScreenScaleFactor();

// Set by the user interface once its window knows its screen. Values that are not finite or
// not above 0 are ignored. Safe from any thread.
void SetScreenScaleFactor(double factor);

}  // namespace platform
