#pragma once

// The application icon on GTK: set on the installer's windows, with the progress bar drawn
// over its bottom rows while an install runs.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "DockTile.h"

class GtkDockTile : public DockTile {
 public:
  // The icon from that PNG file; without one the windows keep the toolkit's default.
  explicit GtkDockTile(const std::string& iconPath);
  ~GtkDockTile() override;
  GtkDockTile(const GtkDockTile&) = delete;
  GtkDockTile& operator=(const GtkDockTile&) = delete;

  bool loaded() const { return icon_ != nullptr; }
  // The windows that show the icon; each gets the plain one at once.
  void addWindow(GtkWidget* window);

  int32_t width() const override;
  void display(bool barShown, int32_t doneWidth) override;

 private:
  void setOnWindows(GdkPixbuf* pixbuf);

  GdkPixbuf* icon_ = nullptr;
  std::vector<GtkWidget*> windows_;
};
