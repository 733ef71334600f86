// The quit and close keys typed on the installer's window as the X server delivers them: each
// starts the quit flow and the window stays.
#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "RecordingContextFactory.h"
#include "RecordingViewMediator.h"
#include "WindowFixture.h"

// Last: Xlib defines macros (None, Bool) that the test framework's headers use as names.
#include <gdk/gdkx.h>

namespace velmora_test {
namespace {

class QuitKeysTest : public WindowTest {};

TEST_F(QuitKeysTest, TypedQuitAndCloseKeysStartTheQuitFlowAndKeepTheWindow) {
  ApplicationContext::Setup setup;
  setup.factory = std::make_unique<RecordingContextFactory>(std::make_shared<Journal>());
  ApplicationContext::configure(std::move(setup));
  ApplicationContext* context = ApplicationContext::getInstance();
  auto page = std::make_unique<RecordingViewMediator>();
  RecordingViewMediator* mediator = page.get();
  context->viewMediator = std::move(page);

  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  GtkAppWindow window(application);
  AppController controller(window);
  AppController::setShared(&controller);
  struct Run {
    GtkAppWindow* window;
    RecordingViewMediator* mediator;
    bool checked;
  } run{&window, mediator, false};
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* r = static_cast<Run*>(data);
                     r->window->build();
                     r->window->showMainWindow();
                     g_idle_add(+[](gpointer d) -> gboolean {
                       auto* inner = static_cast<Run*>(d);
                       GtkWidget* main = inner->window->mainWindow();
                       EXPECT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(main); }));
                       const std::string id = std::to_string(
                           gdk_x11_window_get_xid(gtk_widget_get_window(main)));
                       const seams::RecordedCall quitFlow{"handleMessageFromView",
                                                          {"cancelButtonClicked", ""}};
                       size_t expected = 0;
                       for (const char* key : {"ctrl+q", "ctrl+w", "alt+F4"}) {
                         EXPECT_EQ(0, RunProgram("/usr/bin/xdotool",
                                                 {"windowfocus", "--sync", id}).status);
                         EXPECT_EQ(0, RunProgram("/usr/bin/xdotool", {"key", key}).status);
                         ++expected;
                         EXPECT_TRUE(SpinUntil([&] {
                           return inner->mediator->recorder.calls().size() >= expected;
                         }, 10)) << key;
                         SpinFor(200);
                         EXPECT_EQ(std::vector<seams::RecordedCall>(expected, quitFlow),
                                   inner->mediator->recorder.calls()) << key;
                         EXPECT_TRUE(gtk_widget_get_visible(main)) << key;
                       }
                       inner->checked = true;
                       inner->window->terminate();
                       return G_SOURCE_REMOVE;
                     }, r);
                   }),
                   &run);
  g_application_run(G_APPLICATION(application), 0, nullptr);
  AppController::setShared(nullptr);
  EXPECT_TRUE(run.checked);
  EXPECT_EQ(0, window.exitStatus());
  g_object_unref(application);
  ApplicationContext::destroyInstance();
}

}  // namespace
}  // namespace velmora_test
