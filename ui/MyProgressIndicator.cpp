/*
 * Turns a progress value into a pixel width and has the dock tile draw it.
 */
#include "MyProgressIndicator.h"

#include <cmath>

#include "DockTile.h"

// 1 of 3 over 100 pixels gives 33; a value above the maximum gives the full width.
int32_t MyProgressIndicator::doneWidth(uint64_t value, uint64_t maximum, int32_t width) {
  if (maximum == 0 || width <= 0) return 0;
  const double done =
      std::floor(static_cast<double>(value) / static_cast<double>(maximum) * width);
  if (done <= 0) return 0;
  if (done >= width) return width;
  return static_cast<int32_t>(done);
}

void MyProgressIndicator::setProgress(uint64_t value) { value_ = value; }

void MyProgressIndicator::drawOn(DockTile& tile) const {
  tile.display(!hidden(), hidden() ? 0 : doneWidth(value_, maximum_, tile.width()));
}
