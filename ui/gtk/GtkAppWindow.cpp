/*
 * Builds the main and type3 windows and turns GTK signals and key actions into calls on the shared
 * AppController. build() must run before the windows can be used: until then the view parents are
 * null and the show, hide and title calls do nothing. The window manager's close button and the
 * app.close action end in the same static handlers, which answer TRUE so that GTK does not destroy
 * the window. Leaving goes through terminate(), which only stops the application's loop; the
 * destructor destroys the windows afterwards.
 */
#include "GtkAppWindow.h"

#include "ApplicationContext.h"
#include "CoreLog.h"
#include "HtmlView.h"
#include "SourceFiles.h"
#include "ViewMediatorUI.h"
#include "platform/Display.h"

namespace {

constexpr char kLogTag[] = "AppWindow";
constexpr int kDefaultWidth = 1000;
constexpr int kDefaultHeight = 700;

// Titles are the key suffixes the shell translates ("vli.menu." + title).
MenuItem Item(const std::string& title, std::vector<MenuItem> submenu = {}) {
  MenuItem item;
  item.title = title;
  item.submenu = std::move(submenu);
  return item;
}

MenuItem Separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

// The root has no title of its own, as FillMenu() reads only its submenu: appMenu, edit and window
// become the top entries.
MenuItem DefaultMenu() {
  return Item("", {Item("appMenu", {Item("about"), Separator(), Item("hide"), Item("hideOthers"),
                                    Item("showAll"), Separator(), Item("quit")}),
                   Item("edit", {Item("undo"), Item("redo"), Separator(), Item("cut"), Item("copy"),
                                 Item("paste"), Item("selectAll")}),
                   Item("window", {Item("minimize"), Item("zoom"), Item("close")})});
}

// A GMenu has no separator item, so each run of items between separators becomes a section of its
// own. The default appMenu has two separators and so gives three sections: about; hide,
// hideOthers, showAll; quit. Submenus are filled by recursion before they are attached.
void FillMenu(GMenu* target, const MenuItem& menu) {
  GMenu* section = g_menu_new();
  for (const MenuItem& item : menu.submenu) {
    if (item.separator) {
      g_menu_append_section(target, nullptr, G_MENU_MODEL(section));
      // The target holds its own reference to the section, so the local one is dropped before the
      // next section starts.
      g_object_unref(section);
      section = g_menu_new();
      continue;
    }
    if (!item.submenu.empty()) {
      GMenu* sub = g_menu_new();
      FillMenu(sub, item);
      g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    } else {
      // Only quit and close are bound to an action; for other titles a null pointer is passed, not
      // an empty action name.
      const std::string action =
          item.title == "quit" ? "app.quit" : item.title == "close" ? "app.close" : "";
      g_menu_append(section, item.title.c_str(), action.empty() ? nullptr : action.c_str());
    }
  }
  // The last run has no separator after it and is added here; an empty menu adds one empty
  // section.
  g_menu_append_section(target, nullptr, G_MENU_MODEL(section));
  g_object_unref(section);
}

GtkWidget* NewLayout() {
  // A layout asks for no size of its own: the window can shrink below the views it holds.
  GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_hexpand(layout, TRUE);
  gtk_widget_set_vexpand(layout, TRUE);
  return layout;
}

}  // namespace

GtkAppWindow::GtkAppWindow(GtkApplication* application) : application_(application) {
  menu_ = DefaultMenu();
}

GtkAppWindow::~GtkAppWindow() {
  // GTK holds its own reference to a toplevel window, so it has to be destroyed explicitly. The
  // pointers are still null when build() never ran.
  if (type3Window_ != nullptr) gtk_widget_destroy(type3Window_);
  if (mainWindow_ != nullptr) gtk_widget_destroy(mainWindow_);
  if (menuModel_ != nullptr) g_object_unref(menuModel_);
}

void GtkAppWindow::build() {
  // A repeated call keeps the existing windows, so signals are not connected twice.
  if (mainWindow_ != nullptr) return;
  mainWindow_ = gtk_application_window_new(application_);
  gtk_window_set_default_size(GTK_WINDOW(mainWindow_), kDefaultWidth, kDefaultHeight);
  gtk_window_set_position(GTK_WINDOW(mainWindow_), GTK_WIN_POS_CENTER);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(mainWindow_), FALSE);
  mainLayout_ = NewLayout();
  gtk_container_add(GTK_CONTAINER(mainWindow_), mainLayout_);
  // Showing a window does not show its children, so the layout is made visible here and the show
  // methods need to handle the window alone.
  gtk_widget_show(mainLayout_);
  g_signal_connect(mainWindow_, "delete-event", G_CALLBACK(onMainDelete), this);
  g_signal_connect(mainLayout_, "size-allocate", G_CALLBACK(onMainAllocated), this);

  type3Window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A window added to the application keeps its loop running even while hidden, so hiding both
  // windows does not end the run.
  gtk_window_set_application(GTK_WINDOW(type3Window_), application_);
  gtk_window_set_default_size(GTK_WINDOW(type3Window_), kDefaultWidth, kDefaultHeight);
  type3Layout_ = NewLayout();
  gtk_container_add(GTK_CONTAINER(type3Window_), type3Layout_);
  gtk_widget_show(type3Layout_);
  g_signal_connect(type3Window_, "delete-event", G_CALLBACK(onType3Delete), this);

  const GActionEntry actions[] = {
      {"quit", onQuit, nullptr, nullptr, nullptr, {0, 0, 0}},
      {"close", onClose, nullptr, nullptr, nullptr, {0, 0, 0}},
  };
  // Actions in the application's map are addressed with the prefix "app.", which is how FillMenu()
  // and the key bindings below name them. They receive this object as a plain pointer, so it must
  // outlive the application's loop.
  g_action_map_add_action_entries(G_ACTION_MAP(application_), actions, G_N_ELEMENTS(actions), this);
  const char* quitKeys[] = {"<Primary>q", nullptr};
  // Alt+F4 is bound here too: without a window manager nobody else turns it into a close.
  const char* closeKeys[] = {"<Primary>w", "<Alt>F4", nullptr};
  gtk_application_set_accels_for_action(application_, "app.quit", quitKeys);
  gtk_application_set_accels_for_action(application_, "app.close", closeKeys);
  // Builds the model from the default menu, or from one that an earlier setMenu() stored.
  setMenu(menu_);
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  if (context != nullptr && !context->bundlePath().empty())
    setApplicationIcon(context->bundlePath() + "/Contents/Resources/AppIcon.png");
}

// The new tile replaces the old one only after its image has loaded, so a missing or unreadable
// file leaves the current icon in place. Before build() both windows are null and addWindow()
// skips them. A replacement deletes the former tile, so a pointer taken earlier from dockTile()
// must not be kept across this call.
void GtkAppWindow::setApplicationIcon(const std::string& path) {
  std::string reason;
  const std::string icon = SourceFiles::FileToUse(path, &reason);
  if (icon.empty()) return;
  auto tile = std::make_unique<GtkDockTile>(icon);
  if (!tile->loaded()) return;
  tile->addWindow(mainWindow_);
  tile->addWindow(type3Window_);
  dockTile_ = std::move(tile);
}

// Null until an icon has been loaded.
DockTile* GtkAppWindow::dockTile() { return dockTile_.get(); }

void* GtkAppWindow::mainViewParent() { return mainLayout_; }

void* GtkAppWindow::type3ViewParent() { return type3Layout_; }

void GtkAppWindow::setMainWindowTitle(const std::string& title) {
  if (mainWindow_ != nullptr) gtk_window_set_title(GTK_WINDOW(mainWindow_), title.c_str());
}

void GtkAppWindow::showMainWindow() {
  if (mainWindow_ == nullptr) return;
  gtk_widget_show(mainWindow_);
  gtk_window_present(GTK_WINDOW(mainWindow_));
  // The order matters: the window has its GdkWindow only once it was shown, and
  // screenScaleFactor() needs that to find the monitor the window is on.
  platform::SetScreenScaleFactor(screenScaleFactor());
  focusMainView();
}

void GtkAppWindow::hideMainWindow() {
  if (mainWindow_ != nullptr) gtk_widget_hide(mainWindow_);
}

void GtkAppWindow::showType3Window() {
  if (type3Window_ == nullptr) return;
  gtk_widget_show(type3Window_);
  gtk_window_present(GTK_WINDOW(type3Window_));
}

void GtkAppWindow::setType3WindowTitle(const std::string& title) {
  if (type3Window_ != nullptr) gtk_window_set_title(GTK_WINDOW(type3Window_), title.c_str());
}

void GtkAppWindow::hideType3Window() {
  if (type3Window_ != nullptr) gtk_widget_hide(type3Window_);
}

// When both windows are visible the type3 window wins; when neither is, nothing is raised.
void GtkAppWindow::activate() {
  if (type3Window_ != nullptr && gtk_widget_get_visible(type3Window_))
    gtk_window_present(GTK_WINDOW(type3Window_));
  else if (mainWindow_ != nullptr && gtk_widget_get_visible(mainWindow_))
    gtk_window_present(GTK_WINDOW(mainWindow_));
}

void GtkAppWindow::toggleMainWindowZoom() {
  if (mainWindow_ == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(mainWindow_)))
    gtk_window_unmaximize(GTK_WINDOW(mainWindow_));
  else
    gtk_window_maximize(GTK_WINDOW(mainWindow_));
}

// On false, both outputs are left untouched. GTK reports the size without the window manager's
// frame.
bool GtkAppWindow::mainWindowFrame(WindowRect& frame, bool& zoomed) {
  if (mainWindow_ == nullptr) return false;
  gtk_window_get_position(GTK_WINDOW(mainWindow_), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(mainWindow_), &frame.width, &frame.height);
  zoomed = gtk_window_is_maximized(GTK_WINDOW(mainWindow_));
  return true;
}

void GtkAppWindow::setCloseButtonEnabled(bool enabled) {
  if (mainWindow_ != nullptr) gtk_window_set_deletable(GTK_WINDOW(mainWindow_), enabled);
}

void GtkAppWindow::beginWindowDrag() {
  if (mainWindow_ == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(mainWindow_);
  // The caller passes no event, so the pointer's present position, in root window coordinates,
  // serves as the start of the drag. From there the window manager moves the window.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(mainWindow_), GDK_BUTTON_PRIMARY, x, y,
                             gtk_get_current_event_time());
}

// Tries the monitor under the main window, then the primary one, then the first one, and falls
// back to 1.0. GDK's monitor scale is a whole number, so a result is 1.0 or 2.0, not 1.5.
float GtkAppWindow::screenScaleFactor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 1.0f;
  GdkWindow* window = mainWindow_ != nullptr ? gtk_widget_get_window(mainWindow_) : nullptr;
  GdkMonitor* monitor = window != nullptr ? gdk_display_get_monitor_at_window(display, window)
                                          : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  return monitor != nullptr ? static_cast<float>(gdk_monitor_get_scale_factor(monitor)) : 1.0f;
}

MenuItem GtkAppWindow::menu() { return menu_; }

// Keeps the description for menu() and rebuilds the whole model from it. The application holds its
// own reference to the model it was given, so dropping ours first does not pull it away while it
// is still set.
void GtkAppWindow::setMenu(const MenuItem& menu) {
  menu_ = menu;
  if (menuModel_ != nullptr) g_object_unref(menuModel_);
  menuModel_ = g_menu_new();
  FillMenu(menuModel_, menu_);
  if (application_ != nullptr) gtk_application_set_menubar(application_, G_MENU_MODEL(menuModel_));
}

void GtkAppWindow::showStartupFailure(const std::string& message) {
  CoreLog(kLogTag, 50, "", "Showing the start-up failure: %s", message.c_str());
  // The message goes through "%s" so that a percent sign in it is shown as text and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Zorvo Installer");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The dialog keeps the application running until the user closes it.
  if (application_ != nullptr) gtk_window_set_application(GTK_WINDOW(dialog), application_);
  g_signal_connect(dialog, "response", G_CALLBACK(onFailureResponse), this);
  // The dialog is shown without a nested loop: this method returns at once, and the user's answer
  // arrives in onFailureResponse().
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkAppWindow::terminate() {
  if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
}

// Each link from the controller to the web view's widget may be absent; the focus then stays where
// it is.
void GtkAppWindow::focusMainView() {
  AppController* controller = AppController::shared();
  ViewMediatorUI* mediator = controller != nullptr ? controller->viewMediator() : nullptr;
  WebViewDelegate* view = mediator != nullptr ? mediator->mainHtmlView().delegate() : nullptr;
  GtkWidget* widget = view != nullptr ? static_cast<GtkWidget*>(view->getWebView()) : nullptr;
  if (widget != nullptr) gtk_widget_grab_focus(widget);
}

// The controller may refuse the close, and the window then stays open. If it agrees, or there is
// no controller, the application quits. TRUE is returned in both cases, because FALSE would let
// GTK destroy a window that mainWindow_ still points to.
gboolean GtkAppWindow::onMainDelete(GtkWidget*, GdkEvent*, gpointer self) {
  AppController* controller = AppController::shared();
  if (controller != nullptr && !controller->windowShouldClose()) return TRUE;
  static_cast<GtkAppWindow*>(self)->terminate();
  return TRUE;
}

gboolean GtkAppWindow::onType3Delete(GtkWidget*, GdkEvent*, gpointer) {
  Type3WindowDelegate delegate;
  delegate.windowShouldClose();
  return TRUE;  // hidden, not destroyed
}

void GtkAppWindow::onMainAllocated(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* window = static_cast<GtkAppWindow*>(self);
  // GTK may allocate the same size repeatedly, and placing the views can cause another pass. Only
  // a changed size goes on: a second 1000 by 700 in a row stops here, while the first one differs
  // from the initial 0 by 0 and passes.
  if (allocation->width == window->lastWidth_ && allocation->height == window->lastHeight_) return;
  window->lastWidth_ = allocation->width;
  window->lastHeight_ = allocation->height;
  AppController* controller = AppController::shared();
  if (controller == nullptr) return;
  // Views are placed again once GTK has finished this layout pass.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE,
                  [](gpointer) -> gboolean {
                    // The controller is looked up again because it may be gone by the time the
                    // idle source runs; for the same reason no pointer is handed over.
                    if (AppController* shared = AppController::shared()) shared->windowDidResize();
                    return G_SOURCE_REMOVE;
                  },
                  nullptr, nullptr);
}

// Asks applicationShouldTerminate(), not windowShouldClose() as a close does; without a controller
// it quits directly.
void GtkAppWindow::onQuit(GSimpleAction*, GVariant*, gpointer self) {
  AppController* controller = AppController::shared();
  if (controller == nullptr || controller->applicationShouldTerminate())
    static_cast<GtkAppWindow*>(self)->terminate();
}

// The key belongs to the whole application, so the active window decides: an active type3 window
// is closed, otherwise the close goes to the main one. The handlers do not read the event, which
// is why null will do.
void GtkAppWindow::onClose(GSimpleAction*, GVariant*, gpointer self) {
  auto* window = static_cast<GtkAppWindow*>(self);
  if (window->type3Window_ != nullptr && gtk_window_is_active(GTK_WINDOW(window->type3Window_))) {
    onType3Delete(window->type3Window_, nullptr, self);
    return;
  }
  onMainDelete(window->mainWindow_, nullptr, self);
}

void GtkAppWindow::onFailureResponse(GtkDialog* dialog, gint, gpointer self) {
  auto* window = static_cast<GtkAppWindow*>(self);
  // Set before the loop is stopped, because runApplication() reads it once the loop has returned.
  // Every response counts, including closing the dialog by its frame.
  window->exitStatus_ = 1;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  window->terminate();
}
