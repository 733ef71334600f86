#pragma once

// The application shell: the installer window's controller and the application's delegate.
// It turns every close and quit into the page's quit flow, places the views, translates the
// menu and switches between the main window and the type3 sign-in window. The toolkit does the
// drawing (AppWindowBackend) and calls the handlers below on its main thread.

#include <cstdint>
#include <string>
#include <vector>

class DockTile;
class ViewMediatorUI;

struct WindowRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const WindowRect& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

// The menu as the toolkit shows it; titles start as the key suffixes of "vli.menu.".
struct MenuItem {
  std::string title;
  bool separator = false;
  std::vector<MenuItem> submenu;
};

// What a window toolkit does for the shell. Called on the main thread only.
class AppWindowBackend {
 public:
  virtual ~AppWindowBackend() = default;
  // The containers the views go in: the main window's content and the type3 window's.
  virtual void* mainViewParent() = 0;
  virtual void* type3ViewParent() = 0;
  virtual void setMainWindowTitle(const std::string& title) = 0;
  virtual void showMainWindow() = 0;  // shown, in front, with the keyboard focus
  virtual void hideMainWindow() = 0;
  virtual void showType3Window() = 0;
  virtual void hideType3Window() = 0;
  virtual void setType3WindowTitle(const std::string& /*title*/) {}
  virtual void activate() = 0;  // the application comes to the front
  virtual void toggleMainWindowZoom() = 0;
  // False without a main window. Screen coordinates.
  virtual bool mainWindowFrame(WindowRect& frame, bool& zoomed) = 0;
  virtual void setCloseButtonEnabled(bool enabled) = 0;
  // The page's top bar was pressed: the window follows the pointer.
  virtual void beginWindowDrag() = 0;
  virtual float screenScaleFactor() = 0;
  virtual MenuItem menu() = 0;
  virtual void setMenu(const MenuItem& menu) = 0;
  // The window could not be shown (no page, or it never became ready): a message dialog with
  // the text; when the user closes it the run ends with exit status 1.
  virtual void showStartupFailure(const std::string& message) = 0;
  // Ends the main loop.
  virtual void terminate() = 0;
  // The application icon that shows the install's progress; null when the toolkit has none.
  virtual DockTile* dockTile() { return nullptr; }
};

class AppController {
 public:
  explicit AppController(AppWindowBackend& backend);
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The application's delegate: set by the toolkit while its loop runs; null otherwise.
  static AppController* shared();
  static void setShared(AppController* controller);

  // Creates the views with the page's file address (the mediator is the context's).
  void applicationDidFinishLaunching(const std::string& pageUrl);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  // True: the application may end now (the workflow has reached its end); otherwise the page's
  // quit flow starts.
  bool applicationShouldTerminate();
  // Always false: the close button starts the quit flow.
  bool windowShouldClose();
  void windowDidResize();
  // The frames of the close, minimise and zoom buttons in a content view of that height.
  static std::vector<WindowRect> adjustTrafficLights(int32_t contentHeight,
                                                     const std::vector<WindowRect>& buttons);
  // Titles become the translations of "vli.menu." + title ("{0}": the product name); an item
  // without a translation keeps its title; submenus are translated too.
  void localizeMenu(MenuItem& menu);

  void showMainView();
  void showKavixView();
  void showKavixType3Window();
  void hideKavixType3Window();

  AppWindowBackend& backend() { return backend_; }
  ViewMediatorUI* viewMediator() const { return viewMediator_; }

 private:
  AppWindowBackend& backend_;
  ViewMediatorUI* viewMediator_ = nullptr;
};

// Closing the type3 window hides it and starts sign-in again.
class Type3WindowDelegate {
 public:
  // Always false: the window is hidden, not closed.
  bool windowShouldClose();
};
