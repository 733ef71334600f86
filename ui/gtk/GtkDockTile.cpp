/*
 * Holds one plain icon and the windows that show it. Each display() call paints the bar onto a
 * fresh copy of that icon, so earlier bars leave no trace, and without an icon it does nothing.
 */
#include "GtkDockTile.h"

#include <algorithm>

#include "CoreLog.h"
#include "MyProgressIndicator.h"

GtkDockTile::GtkDockTile(const std::string& iconPath) {
  GError* error = nullptr;
  icon_ = gdk_pixbuf_new_from_file(iconPath.c_str(), &error);
  if (icon_ == nullptr) {
    CoreLog("GtkDockTile", 40, "", "The application icon could not be read: %s",
            error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
  }
}

GtkDockTile::~GtkDockTile() {
  if (icon_ != nullptr) g_object_unref(icon_);
}

void GtkDockTile::addWindow(GtkWidget* window) {
  if (window == nullptr) return;
  // The list holds plain pointers without a reference, so a window must stay alive as long as
  // display() may run.
  windows_.push_back(window);
  if (icon_ != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon_);
}

int32_t GtkDockTile::width() const { return icon_ != nullptr ? gdk_pixbuf_get_width(icon_) : 0; }

void GtkDockTile::setOnWindows(GdkPixbuf* pixbuf) {
  for (GtkWidget* window : windows_) gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
}

void GtkDockTile::display(bool barShown, int32_t doneWidth) {
  if (icon_ == nullptr) return;
  if (!barShown) {
    setOnWindows(icon_);
    return;
  }
  const int width = gdk_pixbuf_get_width(icon_);
  const int height = gdk_pixbuf_get_height(icon_);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, icon_, 0, 0);
  cairo_paint(cr);
  // An icon lower than the bar is covered completely, and top does not go negative.
  const int barHeight = std::min<int>(MyProgressIndicator::kHeight, height);
  const int top = height - barHeight;
  cairo_set_source_rgb(cr, 0.0, 0.8, 0.0);
  // doneWidth counts icon pixels, from 0 to width(): with a width of 128 and 32 done, columns 0 to
  // 31 turn green and 32 to 127 black.
  cairo_rectangle(cr, 0, top, doneWidth, barHeight);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.0, 0.0, 0.0);
  cairo_rectangle(cr, doneWidth, top, width - doneWidth, barHeight);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* drawn = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
  cairo_surface_destroy(surface);
  if (drawn == nullptr) return;
  setOnWindows(drawn);
  // The windows keep their own references to the drawn image.
  g_object_unref(drawn);
}
