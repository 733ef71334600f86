#pragma once

// The bar drawn over the application icon: hidden at 0, else its value out of the maximum.

#include <cstdint>

class DockTile;

class MyProgressIndicator {
 public:
  static constexpr int32_t kHeight = 10;

  // floor(value / maximum * width), kept within 0..width; 0 without a maximum.
  static int32_t doneWidth(uint64_t value, uint64_t maximum, int32_t width);

  void setMaximum(uint64_t maximum) { maximum_ = maximum; }
  // 0 hides the bar; any other value shows it.
  void setProgress(uint64_t value);
  bool hidden() const { return value_ == 0; }
  uint64_t value() const { return value_; }
  void drawOn(DockTile& tile) const;

 private:
  uint64_t maximum_ = 0;
  uint64_t value_ = 0;
};
