// The install's progress in the installer's real window: the reporters' messages go through the
// main window's mediator to the bundle's page, whose progress screen shows the percentage and
// the minutes left, while the bar on the window's icon grows.
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ApplicationContext.h"
#include "GtkAppWindow.h"
#include "RecordingContextFactory.h"
#include "ViewMediatorUI.h"
#include "InstallerWindowFixture.h"
#include "WorkflowManager.h"
#include "WorkflowTypes.h"
#include "TestJson.h"

namespace velmora_test {
namespace {

const std::string kResources = std::string(INSTALL_BUNDLE_DIR) + "/Contents/Resources";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// How many pixels of the icon's bottom row, from the left, are the bar's done part.
int DoneWidth(GtkWidget* window) {
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window));
  if (icon == nullptr) return -1;
  const int channels = gdk_pixbuf_get_n_channels(icon);
  const guint8* row = gdk_pixbuf_read_pixels(icon) +
                      (gdk_pixbuf_get_height(icon) - 1) * gdk_pixbuf_get_rowstride(icon);
  int width = 0;
  while (width < gdk_pixbuf_get_width(icon)) {
    const guint8* pixel = row + width * channels;
    if (pixel[0] != 0x00 || pixel[1] != 0xcc || pixel[2] != 0x00) break;
    ++width;
  }
  return width;
}

class ProgressScreenTest : public InstallerWindowTest {
 protected:
  void MakeContext() {
    MakeRecordingContext();
    mediator_->clock = [this] { return now_.load(); };
  }

  bool RunWindow(const std::function<void(GtkAppWindow&)>& body) {
    return RunPageWindow([] { return true; }, body);
  }

  // A reporter's message from a thread of its own, as the install's reporters send them.
  void Report(const std::string& name, const std::string& data) {
    std::atomic<bool> sent{false};
    std::thread reporter([&] {
      mediator_->sendMessageToView(name, data);
      sent = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return sent.load(); })) << name;
    reporter.join();
  }

  std::atomic<int64_t> now_{1000};
};

TEST_F(ProgressScreenTest, ReportsShowPercentMinutesAndTheIconBar) {
  const Json::Value table = ParseJson(ReadFile(kResources + "/translations/en_US.json"));
  const std::string percentText = table["vli.progress.percent"].asString();
  const std::string minutesText = table["vli.progress.minutesLeft"].asString();
  ASSERT_FALSE(percentText.empty());
  ASSERT_FALSE(minutesText.empty());
  const auto percent = [&](const char* p) { return Replaced(percentText, "{0}", p); };
  const auto minutes = [&](const char* min, const char* max) {
    return Replaced(Replaced(minutesText, "{min}", min), "{max}", max);
  };
  // The default weights: the desktop app 50, the asynchronous installs 50.
  struct Step {
    int64_t second;        // since the first report
    const char* name;
    const char* data;
    std::string percent;   // on the page
    std::string minutes;   // on the page; empty: not shown
    int barWidth;          // of the 256-pixel icon
  };
  const Step steps[] = {
      {0, "updateZVLProgress", "20", percent("10"), "", 25},
      // No estimate in the first half minute.
      {30, "updateZVLProgress", "40", percent("20"), "", 51},
      {300, "updateZVLProgress", "90", percent("45"), minutes("6", "8"), 115},
      {330, "updateAsyncProgress", "60", percent("80"), minutes("2", "4"), 204},
  };
  MakeContext();
  bool checked = false;
  EXPECT_TRUE(RunWindow([&](GtkAppWindow& window) {
    mediator_->sendMessageToView("showProgressScreen", "");
    ASSERT_TRUE(SpinUntil([&] { return PageText("document.body.dataset.screen") == "progress"; }));
    ASSERT_EQ(0, DoneWidth(window.mainWindow()));
    const std::string shownMinutes =
        "(function(){var e = document.getElementById('progress-minutes');"
        " return e.hidden ? '' : e.textContent;})()";
    for (const Step& step : steps) {
      SCOPED_TRACE(step.second);
      now_ = 1000 + step.second;
      Report(step.name, step.data);
      EXPECT_TRUE(SpinUntil([&] {
        return PageText("document.getElementById('progress-percent').textContent") == step.percent;
      })) << PageText("document.getElementById('progress-percent').textContent");
      EXPECT_EQ(step.minutes, PageText(shownMinutes));
      EXPECT_EQ(step.barWidth, DoneWidth(window.mainWindow()));
    }
    checked = true;
  }));
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace velmora_test
