#pragma once

// The installer's windows on GTK 3: the main window (the window manager draws its frame) with
// the views' container, and the type3 sign-in window. Closing and quitting go to the shell
// (AppController::shared), which starts the page's quit flow instead.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "AppController.h"
#include "GtkDockTile.h"

class GtkAppWindow : public AppWindowBackend {
 public:
  explicit GtkAppWindow(GtkApplication* application);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  // Makes the windows, the key bindings and the menu; once the application runs.
  void build();

  void* mainViewParent() override;
  void* type3ViewParent() override;
  void setMainWindowTitle(const std::string& title) override;
  void showMainWindow() override;
  void hideMainWindow() override;
  void showType3Window() override;
  void setType3WindowTitle(const std::string& title) override;
  void hideType3Window() override;
  void activate() override;
  void toggleMainWindowZoom() override;
  bool mainWindowFrame(WindowRect& frame, bool& zoomed) override;
  void setCloseButtonEnabled(bool enabled) override;
  void beginWindowDrag() override;
  float screenScaleFactor() override;
  MenuItem menu() override;
  void setMenu(const MenuItem& menu) override;
  void showStartupFailure(const std::string& message) override;
  void terminate() override;
  DockTile* dockTile() override;

  // The application icon of both windows (a PNG file); build() takes the bundle's own.
  void setApplicationIcon(const std::string& path);

  // 1 once the start-up failure was shown, else 0.
  int exitStatus() const { return exitStatus_; }
  GtkWidget* mainWindow() const { return mainWindow_; }
  GtkWidget* type3Window() const { return type3Window_; }
  // The menu the toolkit keeps (never shown: the keys are bound to actions).
  GMenuModel* menuModel() const { return G_MENU_MODEL(menuModel_); }

 private:
  static gboolean onMainDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onType3Delete(GtkWidget*, GdkEvent*, gpointer self);
  static void onMainAllocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static void onQuit(GSimpleAction*, GVariant*, gpointer self);
  static void onClose(GSimpleAction*, GVariant*, gpointer self);
  static void onFailureResponse(GtkDialog* dialog, gint, gpointer self);
  void focusMainView();

  GtkApplication* application_;
  GtkWidget* mainWindow_ = nullptr;
  GtkWidget* mainLayout_ = nullptr;
  GtkWidget* type3Window_ = nullptr;
  GtkWidget* type3Layout_ = nullptr;
  GMenu* menuModel_ = nullptr;
  MenuItem menu_;
  int exitStatus_ = 0;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  std::unique_ptr<GtkDockTile> dockTile_;
};
