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
  RecordingViewMediator* mediator = MakeRecordingPageContext();
  bool checked = false;
  const AppRun run = RunAppWindow(
      [](GtkApplication*, GtkAppWindow& window) { window.showMainWindow(); },
      [&](GtkApplication*, GtkAppWindow& window) {
        GtkWidget* main = window.mainWindow();
        EXPECT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(main); }));
        const std::string id =
            std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(main)));
        const seams::RecordedCall quitFlow{"handleMessageFromView", {"cancelButtonClicked", ""}};
        size_t expected = 0;
        for (const char* key : {"ctrl+q", "ctrl+w", "alt+F4"}) {
          EXPECT_EQ(0, RunProgram("/usr/bin/xdotool", {"windowfocus", "--sync", id}).status);
          EXPECT_EQ(0, RunProgram("/usr/bin/xdotool", {"key", key}).status);
          ++expected;
          EXPECT_TRUE(SpinUntil([&] { return mediator->recorder.calls().size() >= expected; },
                                10))
              << key;
          SpinFor(200);
          EXPECT_EQ(std::vector<seams::RecordedCall>(expected, quitFlow),
                    mediator->recorder.calls())
              << key;
          EXPECT_TRUE(gtk_widget_get_visible(main)) << key;
        }
        checked = true;
        window.terminate();
      });
  EXPECT_TRUE(checked);
  EXPECT_EQ(0, run.exitStatus);
  ApplicationContext::destroyInstance();
}

}  // namespace
}  // namespace velmora_test
