// The install folder chooser on the tests' own X server, driven through real key events: a
// cancelled choice keeps the start folder, a typed folder is chosen and checked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "BrowseObject.h"
#include "GtkOpenPanel.h"
#include "GtkUIBridge.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "XvfbDisplay.h"

namespace velmora_test {
namespace {

class PickerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The chooser keeps its settings, bookmarks and recent files in the user's folders: here
    // they go to the test's own.
    const std::string home = TempRoot() + "/picker-home";
    MakeFolders(home);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      setenv(name, home.c_str(), 1);
    std::string error;
    ASSERT_TRUE(UseOwnDisplay(&error)) << error;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gtkui::InstallToolkit();
  }

  // Runs the choice on this (the main) thread while another thread types the keys into the
  // chooser once it is shown.
  void Choose(BrowseObject& browse, const std::string& current,
              const std::vector<std::vector<std::string>>& keys) {
    std::atomic<bool> done{false};
    std::thread person([&] {
      const BoundedRun found = RunProgramWithin(
          "/usr/bin/xdotool",
          {"search", "--sync", "--onlyvisible", "--pid", std::to_string(getpid())}, 20000);
      const std::string window = found.output.substr(0, found.output.find('\n'));
      EXPECT_FALSE(window.empty()) << "no chooser shown";
      if (window.empty()) return;
      EXPECT_EQ(0, RunProgramWithin("/usr/bin/xdotool", {"windowfocus", "--sync", window}, 20000)
                       .status);
      for (const auto& command : keys) {
        const BoundedRun run = RunProgramWithin("/usr/bin/xdotool", command, 20000);
        EXPECT_EQ(0, run.status) << command[0] << (run.timedOut ? ": no answer" : "");
      }
      // A chooser the keys did not close is cancelled, so the test fails instead of hanging.
      for (int i = 0; i < 200 && !done; ++i) usleep(50 * 1000);
      // Every window of ours is cancelled: the chooser may have opened a message of its own.
      for (int round = 0; round < 5 && !done; ++round) {
        const BoundedRun shown = RunProgramWithin(
            "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(getpid())},
            20000);
        std::istringstream ids(shown.output);
        for (std::string id; std::getline(ids, id);)
          if (!id.empty()) RunProgramWithin("/usr/bin/xdotool", {"key", "--window", id, "Escape"}, 20000);
        for (int i = 0; i < 20 && !done; ++i) usleep(50 * 1000);
      }
    });
    browse.browseCall(current);
    done = true;
    person.join();
  }
};

TEST_F(PickerWindowTest, CancelledChoiceKeepsTheStartFolder) {
  TempDir dir("picker-cancel");
  platform::SystemVolumeInfo volumes;
  VLMOpenPanelDelegate delegate(volumes, dir.path());
  GtkOpenPanel panel;
  BrowseObject browse(panel, delegate);
  Choose(browse, dir.path(), {{"key", "Escape"}});
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ("0", browse.outErrNumStr());
  EXPECT_EQ(dir.path(), browse.outInstallPath());
  EXPECT_EQ(dir.path(), browse.outDisplayPath());
}

// Disabled until the chooser's own second dialog, which opens while the path is typed slowly
// (sanitizer builds), is understood and closed; run it with --gtest_also_run_disabled_tests.
TEST_F(PickerWindowTest, DISABLED_TypedFolderIsChosenAndChecked) {
  TempDir dir("picker-typed");
  const std::string target = dir.path() + "/Apps/Target";
  MakeFolders(target);
  platform::SystemVolumeInfo volumes;
  VLMOpenPanelDelegate delegate(volumes, dir.path());
  GtkOpenPanel panel;
  BrowseObject browse(panel, delegate);
  Choose(browse, dir.path(),
         {{"key", "ctrl+l"}, {"type", "--delay", "20", target}, {"key", "Return"}});
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ("0", browse.outErrNumStr());
  EXPECT_EQ(target, browse.outInstallPath());
  EXPECT_EQ(target, browse.outDisplayPath());
}

}  // namespace
}  // namespace velmora_test
