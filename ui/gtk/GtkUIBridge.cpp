/*
 * Starts the toolkit and runs the interactive application from display check to exit status.
 * InstallToolkit() registers the main loop and the web view factory; runApplication() then creates
 * the window and controller, and the activate signal builds the windows before the controller
 * launches the page. The main loop object is global and is replaced only after it has ended.
 */
#include "GtkUIBridge.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "ApplicationContext.h"
#include "AppController.h"
#include "CoreLog.h"
#include "GtkAppWindow.h"
#include "GtkMainLoop.h"
#include "GtkWebViewDelegate.h"
#include "MainWindow.h"
#include "SourceFiles.h"

namespace {

constexpr char kLogTag[] = "UIBridge";

GtkMainLoop* g_mainLoop = nullptr;

// Lives on the stack of runApplication(), which outlasts the loop that delivers the signal.
struct Launch {
  GtkAppWindow* window;
  AppController* controller;
  std::string pageUrl;
};

void OnActivate(GApplication*, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  // The windows must exist first, since the controller may ask for the view parents while
  // launching.
  launch->window->build();
  launch->controller->applicationDidFinishLaunching(launch->pageUrl);
}

// The page in the bundle, as a file address.
std::string PageUrl() {
  ApplicationContext* context = ApplicationContext::instanceIfAny();
  const std::string bundle = context != nullptr ? context->bundlePath() : "";
  // A run as root shows the page only from where root alone can change it, or a verified copy.
  std::string reason;
  const std::string folder =
      SourceFiles::FolderToUse(bundle + "/Contents/Resources/resources", &reason);
  if (folder.empty()) {
    CoreLog(kLogTag, 50, "", "The page cannot be shown: %s", reason.c_str());
    return std::string();
  }
  const std::string path = folder + "/index.html";
  // The conversion escapes characters such as spaces (as %20) and yields null on failure, which
  // becomes an empty address.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const std::string url = uri != nullptr ? uri : "";
  g_free(uri);
  return url;
}

}  // namespace

namespace gtkui {

const char kNoDisplayMessage[] =
    "Cannot open the display: the interactive installer needs a graphical session.";

void InstallToolkit() {
  if (g_mainLoop != nullptr && g_mainLoop->hasEnded()) {
    // Unregistered before the delete, so that no thread is handed a deleted loop. An ended loop
    // cannot be reused, as its flag is not reset.
    uithread::SetMainLoop(nullptr);
    delete g_mainLoop;
    g_mainLoop = nullptr;
  }
  // The thread that gets here becomes the main thread.
  if (g_mainLoop == nullptr) g_mainLoop = new GtkMainLoop();
  uithread::SetMainLoop(g_mainLoop);
  HtmlView::setDelegateFactory([] { return std::make_unique<GtkWebViewDelegate>(); });
}

bool OpenDisplay() {
  if (gtk_init_check(nullptr, nullptr)) return true;
  std::fprintf(stderr, "%s\n", kNoDisplayMessage);
  std::fflush(stderr);
  CoreLog(kLogTag, 50, "", "%s", kNoDisplayMessage);
  return false;
}

}  // namespace gtkui

int32_t GtkUIBridge::runApplication() {
  if (!gtkui::OpenDisplay()) return 1;
  if (g_mainLoop == nullptr || g_mainLoop->hasEnded()) gtkui::InstallToolkit();
  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  int status = 0;
  int failure = 0;
  {
    // This scope destroys the controller first, then the window, both before the application
    // reference is dropped below.
    GtkAppWindow window(application);
    AppController controller(window);
    Launch launch{&window, &controller, PageUrl()};
    g_signal_connect(application, "activate", G_CALLBACK(OnActivate), &launch);
    AppController::setShared(&controller);
    status = g_application_run(G_APPLICATION(application), 0, nullptr);
    // Whoever still waits for the main thread returns; the context goes after this.
    g_mainLoop->ended();
    AppController::setShared(nullptr);
    failure = window.exitStatus();
  }
  g_object_unref(application);
  CoreLog(kLogTag, 30, "", "The window's loop ended (%d, %d)", status, failure);
  // Quitting after a start-up failure can still leave status at 0, so the window's own status
  // takes precedence.
  return failure != 0 ? failure : status;
}

// The leading :: selects the free function; without it the method would call itself.
void GtkUIBridge::bringApplicationToFront() { ::bringApplicationToFront(); }

std::string GtkUIBridge::getWindowDimsArgument() { return ::getWindowDimsArgument(); }

void GtkUIBridge::setWindowCloseButtonEnabled(bool enabled) {
  ::setWindowCloseButtonEnabled(enabled);
}
