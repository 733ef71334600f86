#pragma once

#include <cstdint>

#include "AdaptiveConnectionController.h"
#include "IAdaptiveTarget.h"

namespace dle {

// The monitor's periodic adaptive step: samples and reports the controller, and, when enough
// ticks have passed since the last decision, applies it by one connection within 1 and the
// download's maximum.
class AdaptiveStep {
 public:
  // enabled: the download lets the engine change its connection count.
  AdaptiveStep(AdaptiveConnectionController& controller, IAdaptiveTarget& download,
               bool enabled);

  void run();
  // Ticks since the last decision that was taken.
  uint64_t ticksSinceDecision() const { return ticks_; }

 private:
  AdaptiveConnectionController& controller_;
  IAdaptiveTarget& download_;
  bool enabled_;
  uint64_t ticks_ = 0;
};

}  // namespace dle
