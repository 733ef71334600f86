// The install folder chooser on the tests' own X server, driven through real key events: a
// cancelled choice keeps the start folder, a typed folder is chosen and checked.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "BrowseObject.h"
#include "GtkOpenPanel.h"
#include "GtkUIBridge.h"
#include "TestHelpers.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "XvfbDisplay.h"

namespace velmora_test {
namespace {

// What the main thread sees of the chooser while it runs, for the person typing on another
// thread; the person's request to cancel every dialog when the keys did not close it.
struct ChooserWatch {
  std::mutex lock;
  unsigned long window = 0;  // the chooser's X window, once the server has mapped it
  std::string typed;         // the focused text entry of the chooser
  bool cancelAll = false;
};

void CollectEntries(GtkWidget* widget, gpointer data) {
  auto* entries = static_cast<std::vector<GtkWidget*>*>(data);
  if (GTK_IS_ENTRY(widget)) entries->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), CollectEntries, data);
}

// Runs inside the dialog's own loop on the main thread: only there may the toolkit be asked.
gboolean WatchChooser(gpointer data) {
  auto* watch = static_cast<ChooserWatch*>(data);
  std::lock_guard<std::mutex> hold(watch->lock);
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (!GTK_IS_DIALOG(window) || !gtk_widget_get_mapped(window)) continue;
    if (watch->cancelAll) {
      // Whatever the keys left open goes, the innermost dialog first, so the test fails
      // instead of hanging.
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
      continue;
    }
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window)) continue;
    // The toolkit calls a window mapped once it asked for it; the person can focus it only once
    // the server shows it, so the server is asked.
    GdkWindow* shown = gtk_widget_get_window(window);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(shown), GDK_WINDOW_XID(shown), &attributes) == 0 ||
        attributes.map_state != IsViewable)
      continue;
    watch->window = GDK_WINDOW_XID(shown);
    std::vector<GtkWidget*> entries;
    CollectEntries(window, &entries);
    watch->typed.clear();
    for (GtkWidget* entry : entries)
      if (gtk_widget_has_focus(entry)) watch->typed = gtk_entry_get_text(GTK_ENTRY(entry));
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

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

  static BoundedRun Xdotool(const std::vector<std::string>& arguments) {
    return RunProgramWithin("/usr/bin/xdotool", arguments, 20000);
  }

  // Runs the choice on this (the main) thread while another thread, as a person would, focuses
  // the chooser once it is shown, types the path into its location entry when one is given,
  // and presses the key that ends the choice once the entry reads the whole path.
  void Choose(BrowseObject& browse, const std::string& current, const std::string& path,
              const std::string& endKey) {
    ChooserWatch watch;
    std::atomic<bool> done{false};
    auto seen = [&watch](auto read) {
      std::lock_guard<std::mutex> hold(watch.lock);
      return read();
    };
    std::thread person([&] {
      unsigned long window = 0;
      const bool shown = WaitUntil([&] { return (window = seen([&] { return watch.window; })) != 0; },
                                   20000);
      EXPECT_TRUE(shown) << "no chooser shown";
      if (shown) {
        const std::string id = std::to_string(window);
        const BoundedRun focused = Xdotool({"windowfocus", "--sync", id});
        EXPECT_EQ(0, focused.status) << focused.output;
        bool ready = true;
        if (!path.empty()) {
          // One call: the location entry opens on the first key, before the path arrives.
          EXPECT_EQ(0, Xdotool({"key", "--clearmodifiers", "ctrl+l", "type", path}).status);
          // The entry may complete the last name with a "/" of its own.
          ready = WaitUntil([&] {
            const std::string typed = seen([&] { return watch.typed; });
            return typed == path || typed == path + "/";
          }, 20000);
          EXPECT_TRUE(ready) << "the location entry reads \"" << seen([&] { return watch.typed; })
                             << "\"";
        }
        if (ready) {
          EXPECT_EQ(0, Xdotool({"key", "--clearmodifiers", endKey}).status);
        }
      }
      if (!WaitUntil([&] { return done.load(); }, 20000)) {
        ADD_FAILURE() << "the chooser stayed open";
        seen([&] { return watch.cancelAll = true; });
      }
    });
    const guint source = g_timeout_add(20, WatchChooser, &watch);
    browse.browseCall(current);
    done = true;
    person.join();
    g_source_remove(source);
    // The closed chooser's window really goes before the next one opens.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gdk_display_sync(gdk_display_get_default());
  }
};

TEST_F(PickerWindowTest, CancelledChoiceKeepsTheStartFolder) {
  TempDir dir("picker-cancel");
  platform::SystemVolumeInfo volumes;
  VLMOpenPanelDelegate delegate(volumes, dir.path());
  GtkOpenPanel panel;
  BrowseObject browse(panel, delegate);
  Choose(browse, dir.path(), "", "Escape");
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ("0", browse.outErrNumStr());
  EXPECT_EQ(dir.path(), browse.outInstallPath());
  EXPECT_EQ(dir.path(), browse.outDisplayPath());
}

TEST_F(PickerWindowTest, TypedFolderIsChosenAndChecked) {
  TempDir dir("picker-typed");
  const std::string target = dir.path() + "/Apps/Target";
  MakeFolders(target);
  platform::SystemVolumeInfo volumes;
  VLMOpenPanelDelegate delegate(volumes, dir.path());
  GtkOpenPanel panel;
  BrowseObject browse(panel, delegate);
  // Typed from the folder the chooser shows: the entry completes each folder typed into, and
  // the machine's /tmp, with every other test's folders, is not this test's to read.
  Choose(browse, dir.path(), "Apps/Target", "Return");
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ("0", browse.outErrNumStr());
  EXPECT_EQ(target, browse.outInstallPath());
  EXPECT_EQ(target, browse.outDisplayPath());
}

}  // namespace
}  // namespace velmora_test
