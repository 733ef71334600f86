/*
 * Gives free functions over the shared controller's window backend, so callers need not hold
 * either object. The window operations look the controller up inside the main-thread task, not
 * before it, so the null check and the use happen together on that thread. The plain getters at
 * the start and end do not switch threads.
 */
#include "MainWindow.h"

#include <cstdio>

#include "ApplicationContext.h"
#include "platform/Display.h"
#include "MainThread.h"
#include "ViewMediatorBase.h"

// The pointer refers to the controller's own backend: use it no longer than the controller lives,
// and do not delete it.
AppWindowBackend* getMainWindow() {
  AppController* controller = AppController::shared();
  return controller != nullptr ? &controller->backend() : nullptr;
}

void showMainViewOnMainThread() {
  uithread::RunOnMainThread(
      [] {
        if (AppController* controller = AppController::shared()) controller->showMainView();
      },
      true);
}

void showKavixViewOnMainThread() {
  uithread::RunOnMainThread(
      [] {
        if (AppController* controller = AppController::shared()) controller->showKavixView();
      },
      true);
}

void bringApplicationToFront() {
  uithread::RunOnMainThread(
      [] {
        if (AppWindowBackend* window = getMainWindow()) {
          window->activate();
          window->showMainWindow();
        }
      },
      true);
}

void zoomMainWindow() {
  uithread::RunOnMainThread(
      [] {
        if (AppWindowBackend* window = getMainWindow()) window->toggleMainWindowZoom();
      },
      true);
}

void setWindowCloseButtonEnabled(bool enabled) {
  uithread::RunOnMainThread(
      [enabled] {
        if (AppWindowBackend* window = getMainWindow()) window->setCloseButtonEnabled(enabled);
      },
      true);
}

std::string getWindowDimsArgument() {
  WindowRect frame;
  bool zoomed = false;
  uithread::RunOnMainThread(
      [&] {
        AppWindowBackend* window = getMainWindow();
        if (window == nullptr || !window->mainWindowFrame(frame, zoomed)) {
          // A failed query may have left partial values, so both outputs go back to their
          // defaults.
          frame = WindowRect();
          zoomed = false;
        }
      },
      true);
  // Four 32-bit numbers of at most 11 characters, the prefix, the colons, the flag and the
  // terminator need 57 bytes.
  char text[96];
  std::snprintf(text, sizeof(text), "--dims=%d:%d:%d:%d:%d", static_cast<int>(frame.x),
                static_cast<int>(frame.y), static_cast<int>(frame.width),
                static_cast<int>(frame.height), zoomed ? 1 : 0);
  return text;
}

float getScreenScaleFactor() {
  // The toolkit reports its monitor's scale to the platform layer once it knows it.
  return static_cast<float>(platform::ScreenScaleFactor());
}

// A borrowed pointer, null without a context or before the context has a mediator.
ViewMediatorBase* getViewMediator() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  return context != nullptr ? context->viewMediator.get() : nullptr;
}
