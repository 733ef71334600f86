/*
 * Passes progress reports to the bar and redraws the icon on the main thread, holding barMutex_
 * from the change to the end of the drawing.
 */
#include "OSBarProgressControl.h"

#include "AppController.h"
#include "DockTile.h"
#include "MainThread.h"
#include "MainWindow.h"

void OSBarProgressControl::init(uint64_t maximum) {
  // Before any progress: the icon is still the plain one, so the toolkit is not needed yet.
  std::lock_guard<std::mutex> lock(barMutex_);
  bar_.setMaximum(maximum);
  bar_.setProgress(0);
}

void OSBarProgressControl::setProgress(uint64_t value) {
  uithread::RunOnMainThread(
      [this, value] {
        std::lock_guard<std::mutex> lock(barMutex_);
        bar_.setProgress(value);
        redisplay();
      },
      true);
}

void OSBarProgressControl::release() {
  uithread::RunOnMainThread(
      [this] {
        std::lock_guard<std::mutex> lock(barMutex_);
        // Nothing is drawn at 0, so a second release causes no redraw.
        if (bar_.hidden()) return;
        bar_.setProgress(0);
        redisplay();
      },
      true);
}

// Call with barMutex_ held; it does not lock again, as the mutex is not recursive. Without a
// window or tile the value is kept but not drawn.
void OSBarProgressControl::redisplay() {
  AppWindowBackend* window = getMainWindow();
  DockTile* tile = window != nullptr ? window->dockTile() : nullptr;
  if (tile != nullptr) bar_.drawOn(*tile);
}
