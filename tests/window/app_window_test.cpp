// The installer's windows on GTK: the start-up failure, closing, the keys, and a run without a
// display.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <json/value.h>
#include <json/writer.h>

#include "ApplicationContext.h"
#include "SafeJson.h"
#include "GtkAppWindow.h"
#include "RecordingContextFactory.h"
#include "RecordingViewMediator.h"
#include "WindowFixture.h"

extern char** environ;

namespace velmora_test {
namespace {

class AppWindowTest : public WindowTest {
 protected:
  // The window's exit status; the run must end by itself.
  static int RunApplication(const AppStep& onStart, const AppStep& whileRunning) {
    const AppRun run = RunAppWindow(onStart, whileRunning);
    EXPECT_TRUE(run.ended);
    return run.exitStatus;
  }
};

GtkWidget* VisibleMessageDialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

TEST_F(AppWindowTest, StartupFailureShowsTheDialogThenEndsWithStatusOne) {
  bool dialogSeen = false;
  const int status = RunApplication(
      [](GtkApplication*, GtkAppWindow& window) {
        window.showStartupFailure("The installer's window could not be shown.");
      },
      [&](GtkApplication*, GtkAppWindow&) {
        ASSERT_TRUE(SpinUntil([] { return VisibleMessageDialog() != nullptr; }));
        GtkWidget* dialog = VisibleMessageDialog();
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_STREQ("The installer's window could not be shown.", text);
        g_free(text);
        dialogSeen = true;
        // The user closes it.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
      });
  EXPECT_TRUE(dialogSeen);
  EXPECT_EQ(1, status);
}

TEST_F(AppWindowTest, CloseButtonAndQuitKeysStartTheQuitFlowAndKeepTheWindow) {
  RecordingViewMediator* mediator = MakeRecordingPageContext();
  bool checked = false;
  const int status = RunApplication(
      [](GtkApplication*, GtkAppWindow& window) { window.showMainWindow(); },
      [&](GtkApplication* application, GtkAppWindow& window) {
        ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(window.mainWindow()); }));
        gtk_window_close(GTK_WINDOW(window.mainWindow()));
        g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
        g_action_group_activate_action(G_ACTION_GROUP(application), "close", nullptr);
        SpinFor(300);
        EXPECT_TRUE(gtk_widget_get_visible(window.mainWindow()));
        const seams::RecordedCall quitFlow{"handleMessageFromView", {"cancelButtonClicked", ""}};
        EXPECT_EQ(std::vector<seams::RecordedCall>(3, quitFlow), mediator->recorder.calls());
        // The keys that ask to quit or close are bound to those actions.
        gchar** quit = gtk_application_get_accels_for_action(application, "app.quit");
        gchar** close = gtk_application_get_accels_for_action(application, "app.close");
        EXPECT_TRUE(g_strv_contains(quit, "<Primary>q"));
        EXPECT_TRUE(g_strv_contains(close, "<Primary>w"));
        EXPECT_TRUE(g_strv_contains(close, "<Alt>F4"));
        g_strfreev(quit);
        g_strfreev(close);
        checked = true;
        window.terminate();
      });
  EXPECT_TRUE(checked);
  EXPECT_EQ(0, status);
  ApplicationContext::destroyInstance();
}

// The type3 sign-in window shows the title the sign-in gives it, not the main window's.
TEST_F(AppWindowTest, Type3WindowTakesItsOwnTitle) {
  std::string type3Title;
  std::string mainTitle;
  RunApplication(
      [](GtkApplication*, GtkAppWindow& window) {
        window.setMainWindowTitle("Velmora Installer");
        window.setType3WindowTitle("Sign in - Velmora");
      },
      [&](GtkApplication*, GtkAppWindow& window) {
        const gchar* type3 = gtk_window_get_title(GTK_WINDOW(window.type3Window()));
        const gchar* main = gtk_window_get_title(GTK_WINDOW(window.mainWindow()));
        type3Title = type3 != nullptr ? type3 : "";
        mainTitle = main != nullptr ? main : "";
        window.terminate();
      });
  EXPECT_EQ("Sign in - Velmora", type3Title);
  EXPECT_EQ("Velmora Installer", mainTitle);
}

TEST(NoDisplayTest, InteractiveRunWithoutADisplaySaysSoAndEndsWithOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        GtkUIBridge bridge;
        std::exit(bridge.runApplication());
      },
      ::testing::ExitedWithCode(1),
      "Cannot open the display: the interactive installer needs a graphical session\\.");
}

}  // namespace
}  // namespace velmora_test

namespace velmora_test {
namespace {

// The installer itself, from a copy of the demo bundle without its page: the failure dialog
// shows, and once the user closes it the run ends with 1.
TEST_F(WindowTest, InstallerWithoutItsPageShowsTheFailureThenEndsWithOne) {
  const std::string copy = dir_.path() + "/esd";
  MakeFolders(copy);
  ASSERT_TRUE(RunProgram("/bin/cp", {"-a", std::string(DEMO_ESD_DIR) + "/.", copy}).status == 0);
  const std::string page = copy + "/Install.app/Contents/Resources/resources/index.html";
  ASSERT_EQ(0, unlink(page.c_str()));
  // A root of its own: the demo's is shared with the installs of other tests, and an installed
  // desktop app would take the run down the launch-only road.
  const std::string settingsPath = copy + "/Install.app/Contents/Resources/platform.json";
  Json::Value settings;
  ASSERT_TRUE(safejson::Parse(ReadFile(settingsPath), &settings, true));
  settings["root"] = dir_.path() + "/root";
  MakeFolders(dir_.path() + "/root");
  Json::StreamWriterBuilder writer;
  ASSERT_TRUE(WriteFile(settingsPath, Json::writeString(writer, settings)));

  const std::string program = copy + "/Install.app/Contents/MacOS/Install";
  const char* argv[] = {program.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr,
                           const_cast<char* const*>(argv), environ));
  std::string window;
  for (int i = 0; i < 150 && window.empty(); ++i) {
    const ProgramRun search = RunProgram("/usr/bin/xdotool", {"search", "--name", "Zorvo Installer"});
    if (search.status == 0) window = search.output.substr(0, search.output.find('\n'));
    if (window.empty()) usleep(200 * 1000);
  }
  EXPECT_FALSE(window.empty()) << "no failure dialog";
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    // The process must still wait for the user while the dialog is open.
    if (i == 0) {
      EXPECT_EQ(0, waitpid(pid, &status, WNOHANG));
      if (!window.empty()) RunProgram("/usr/bin/xdotool", {"key", "--window", window, "Return"});
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(200 * 1000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
}

}  // namespace
}  // namespace velmora_test
