/*
 * Holds the screen's scale in one atomic; relaxed order is enough because no other data is
 * published with it.
 */
#include "platform/Display.h"

#include <atomic>
#include <cmath>

namespace platform {

namespace {
std::atomic<double> g_scaleFactor{1.0};
}  // namespace

double ScreenScaleFactor() { return g_scaleFactor.load(std::memory_order_relaxed); }

void SetScreenScaleFactor(double factor) {
  if (!std::isfinite(factor) || !(factor > 0)) return;
  g_scaleFactor.store(factor, std::memory_order_relaxed);
}

}  // namespace platform
