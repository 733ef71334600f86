// The install's progress on the application icon of both installer windows: a bar over the
// icon's bottom while an install runs, the plain icon again at 0.

#include <string>

#include "GtkAppWindow.h"
#include "OSBarProgressControl.h"
#include "WindowFixture.h"

namespace velmora_test {
namespace {

struct Icon {
  int width = 0;
  int height = 0;
  int channels = 0;
  int stride = 0;
  std::string bytes;
  // Red, green, blue of one pixel.
  std::string rgb(int x, int y) const {
    return bytes.substr(static_cast<size_t>(y * stride + x * channels), 3);
  }
};

Icon IconOf(GtkWidget* window) {
  Icon icon;
  GdkPixbuf* pixbuf = gtk_window_get_icon(GTK_WINDOW(window));
  if (pixbuf == nullptr) return icon;
  icon.width = gdk_pixbuf_get_width(pixbuf);
  icon.height = gdk_pixbuf_get_height(pixbuf);
  icon.channels = gdk_pixbuf_get_n_channels(pixbuf);
  icon.stride = gdk_pixbuf_get_rowstride(pixbuf);
  icon.bytes.assign(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)),
                    gdk_pixbuf_get_byte_length(pixbuf));
  return icon;
}

TEST_F(WindowTest, TheIconShowsTheProgressBarAndZeroRestoresIt) {
  const std::string green("\x00\xcc\x00", 3);
  const std::string black("\x00\x00\x00", 3);
  const AppRun run = RunAppWindow(
      [](GtkApplication*, GtkAppWindow& window) {
        window.setApplicationIcon(std::string(INSTALL_BUNDLE_DIR) +
                                  "/Contents/Resources/AppIcon.png");
        window.showMainWindow();
      },
      [&](GtkApplication*, GtkAppWindow& window) {
        const Icon plain = IconOf(window.mainWindow());
        ASSERT_EQ(plain.width, 256);
        ASSERT_EQ(plain.height, 256);
        OSBarProgressControl bar;
        bar.init(100);
        bar.setProgress(50);
        const Icon half = IconOf(window.mainWindow());
        ASSERT_EQ(half.width, 256);
        EXPECT_NE(half.bytes, plain.bytes);
        // The bar: the bottom 10 rows, green to the half, black after it; above it the icon.
        for (int y : {246, 255}) {
          EXPECT_EQ(half.rgb(0, y), green);
          EXPECT_EQ(half.rgb(127, y), green);
          EXPECT_EQ(half.rgb(128, y), black);
          EXPECT_EQ(half.rgb(255, y), black);
        }
        EXPECT_EQ(half.rgb(128, 128), plain.rgb(128, 128));
        EXPECT_EQ(half.rgb(60, 245), plain.rgb(60, 245));
        EXPECT_EQ(IconOf(window.type3Window()).bytes, half.bytes);

        bar.setProgress(100);
        EXPECT_EQ(IconOf(window.mainWindow()).rgb(255, 250), green);
        bar.setProgress(0);
        EXPECT_EQ(IconOf(window.mainWindow()).bytes, plain.bytes);
        EXPECT_EQ(IconOf(window.type3Window()).bytes, plain.bytes);
        window.terminate();
      });
  EXPECT_TRUE(run.ended);
}

}  // namespace
}  // namespace velmora_test
