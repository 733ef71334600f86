#pragma once

// Window operations the rest of the installer uses; none needs the mediator. Each runs on the
// main thread (waiting where the caller needs it done) and does nothing without a window.

#include <string>

#include "AppController.h"

class ViewMediatorBase;

AppWindowBackend* getMainWindow();
void showMainViewOnMainThread();
void showKavixViewOnMainThread();
void bringApplicationToFront();
void zoomMainWindow();
void setWindowCloseButtonEnabled(bool enabled);
// "--dims=x:y:w:h:z" of the main window (all 0 without one); z is 1 when it is zoomed.
std::string getWindowDimsArgument();
// The main screen's scale factor: 1.0 at 72 dots per inch.
float getScreenScaleFactor();
ViewMediatorBase* getViewMediator();
