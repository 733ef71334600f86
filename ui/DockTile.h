#pragma once

// The application's icon as the toolkit shows it, with the install's progress bar over it.
// Called on the main thread only.

#include <cstdint>

class DockTile {
 public:
  virtual ~DockTile() = default;
  // The icon's width in pixels.
  virtual int32_t width() const = 0;
  // Without the bar the plain icon; with it, a bar over the icon's bottom: doneWidth pixels
  // from the left in green, the rest black.
  virtual void display(bool barShown, int32_t doneWidth) = 0;
};
