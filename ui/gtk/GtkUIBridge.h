#pragma once

// The interactive run on GTK: the toolkit set up for the process (main loop, web views) and
// the run loop with the installer's windows.

#include <string>

#include "UIBridge.h"

namespace gtkui {

// Makes the calling thread the main thread and WebKitGTK the views' toolkit.
void InstallToolkit();
// The display could be opened; otherwise the reason went to standard error and the log.
bool OpenDisplay();
extern const char kNoDisplayMessage[];

}  // namespace gtkui

class GtkUIBridge : public UIBridge {
 public:
  // Opens the display, shows the windows and runs the loop until the shell ends it: 1 when
  // the display cannot be opened or the window could not be shown.
  int32_t runApplication() override;
  void bringApplicationToFront() override;
  std::string getWindowDimsArgument() override;
  void setWindowCloseButtonEnabled(bool enabled) override;
};
