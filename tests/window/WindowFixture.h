#pragma once

// What the window tests share: GTK on the tests' own display, a window with a layout for the
// views, views whose callbacks are recorded, pages written into folders of their own, and
// bounded turns of the main loop.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "AppController.h"
#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "GtkUIBridge.h"
#include "GtkWebViewDelegate.h"
#include "RecordingContextFactory.h"
#include "RecordingViewMediator.h"
#include "TestHelpers.h"
#include "XvfbDisplay.h"

namespace velmora_test {

struct ViewRecord {
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> completed;
  std::vector<std::tuple<int, std::string, int>> errors;
  std::vector<std::tuple<int, std::string, std::string, int>> warnings;
};

inline void RecordMessage(const std::string& name, const std::string& data, void* context) {
  static_cast<ViewRecord*>(context)->messages.emplace_back(name, data);
}
inline void RecordComplete(const std::string& url, void* context) {
  static_cast<ViewRecord*>(context)->completed.push_back(url);
}
inline void RecordError(int32_t type, const std::string& url, int32_t code, void* context) {
  static_cast<ViewRecord*>(context)->errors.emplace_back(type, url, code);
}
inline void RecordWarning(int32_t type, const std::string& page, const std::string& failing,
                          int32_t code, void* context) {
  static_cast<ViewRecord*>(context)->warnings.emplace_back(type, page, failing, code);
}

// Turns the main loop until done() holds or the time is up; the result is done()'s. The bound
// only catches a hang: a sanitized web view on a busy machine took over 20 s to load a page.
inline bool SpinUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Turns the main loop for a while (for things that must not happen).
inline void SpinFor(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  SpinUntil([&] { return std::chrono::steady_clock::now() > end; }, 60);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(UseOwnDisplay(&error)) << error;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gtkui::InstallToolkit();
  }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window_), layout_);
    gtk_widget_show_all(window_);
  }

  void TearDown() override {
    views_.clear();
    gtk_widget_destroy(window_);
    SpinFor(50);
  }

  // A view in the window; with the bridge when bridge is set, a sign-in view when an intercept
  // origin is given.
  GtkWebViewDelegate* MakeView(bool bridge, ViewRecord* record, const std::string& proxyUser = "",
                               const std::string& proxyPassword = "",
                               const std::string& interceptOrigin = "") {
    HtmlViewInitData init;
    init.parentViewPtr = layout_;
    init.callbackContext = record;
    init.proxyUserName = proxyUser;
    init.proxyPassword = proxyPassword;
    init.interceptOrigin = interceptOrigin;
    if (bridge) init.messageCallbackFnPtr = RecordMessage;
    init.loadCompleteCallbackFnPtr = RecordComplete;
    init.loadErrorCallbackFnPtr = RecordError;
    init.loadWarningCallbackFnPtr = RecordWarning;
    views_.push_back(std::make_unique<GtkWebViewDelegate>());
    EXPECT_TRUE(views_.back()->createWebView(init));
    return views_.back().get();
  }

  // Writes a page into a folder of its own; its file address.
  std::string WritePage(const std::string& folder, const std::string& name,
                        const std::string& html) {
    const std::string path = dir_.path() + "/" + folder;
    MakeFolders(path);
    EXPECT_TRUE(WriteFile(path + "/" + name, html));
    return "file://" + path + "/" + name;
  }

  struct AppRun {
    bool ended = false;  // by itself, within the bound
    int exitStatus = 0;  // the window's
  };
  using AppStep = std::function<void(GtkApplication*, GtkAppWindow&)>;

  // Runs an application with the installer's window and shell: onStart once the window is
  // built, whileRunning from the loop's first idle turn. The run ends when a step ends it or
  // after five minutes (a hang); afterLoop runs before the shell and the window go.
  static AppRun RunAppWindow(const AppStep& onStart, const AppStep& whileRunning,
                             const std::function<void()>& afterLoop = nullptr) {
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    GtkAppWindow window(application);
    AppController controller(window);
    AppController::setShared(&controller);
    struct Steps {
      GtkApplication* application;
      GtkAppWindow* window;
      const AppStep* onStart;
      const AppStep* whileRunning;
      bool timedOut;
    } steps{application, &window, &onStart, &whileRunning, false};
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                       auto* s = static_cast<Steps*>(data);
                       s->window->build();
                       (*s->onStart)(s->application, *s->window);
                       g_idle_add(+[](gpointer d) -> gboolean {
                         auto* inner = static_cast<Steps*>(d);
                         (*inner->whileRunning)(inner->application, *inner->window);
                         return G_SOURCE_REMOVE;
                       }, s);
                     }),
                     &steps);
    // Above the sum of a body's own waits: a loaded machine took over 30 s for a sign-in run.
    const guint guard = g_timeout_add_seconds(300, +[](gpointer data) -> gboolean {
      auto* s = static_cast<Steps*>(data);
      s->timedOut = true;
      g_application_quit(G_APPLICATION(s->application));
      return G_SOURCE_REMOVE;
    }, &steps);
    g_application_run(G_APPLICATION(application), 0, nullptr);
    if (!steps.timedOut) g_source_remove(guard);
    if (afterLoop) afterLoop();
    AppController::setShared(nullptr);
    const AppRun run{!steps.timedOut, window.exitStatus()};
    g_object_unref(application);
    return run;
  }

  // A context of recording managers whose page is a recording mediator; the test destroys it.
  static RecordingViewMediator* MakeRecordingPageContext() {
    ApplicationContext::Setup setup;
    setup.factory = std::make_unique<RecordingContextFactory>(std::make_shared<Journal>());
    ApplicationContext::configure(std::move(setup));
    ApplicationContext* context = ApplicationContext::getInstance();
    auto page = std::make_unique<RecordingViewMediator>();
    RecordingViewMediator* mediator = page.get();
    context->viewMediator = std::move(page);
    return mediator;
  }

  static std::string Run(GtkWebViewDelegate* view, const std::string& script) {
    std::string result;
    if (!view->executeScript(script, 0, result)) return "<no result>";
    return result;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* layout_ = nullptr;
  std::vector<std::unique_ptr<GtkWebViewDelegate>> views_;
  TempDir dir_{"window-" + std::to_string(getpid()) + "-" + CurrentTestName()};
};

// A page that answers every native message with the same name and data, and says it is ready.
constexpr char kEchoPage[] =
    "<!doctype html><meta charset='utf-8'><body><script>"
    "window.messageFromNative = function (n, d) { JSObject.messageFromHtml(n, d); };"
    "JSObject.messageFromHtml('ready', '');"
    "</script></body>";

}  // namespace velmora_test
