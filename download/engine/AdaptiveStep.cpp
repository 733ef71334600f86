/*
 * Runs one monitor tick: sample, report, then perhaps decide and change the connection count by
 * one. The report goes out before the decision, so a notification shows the state left by earlier
 * ticks.
 */
#include "AdaptiveStep.h"

#include "EngineLog.h"

namespace dle {

namespace {
const char* const kTag = "AdaptiveStep";
}

AdaptiveStep::AdaptiveStep(AdaptiveConnectionController& controller, IAdaptiveTarget& download,
                           bool enabled)
    : controller_(controller), download_(download), enabled_(enabled) {}

void AdaptiveStep::run() {
  ++ticks_;
  controller_.addSample();
  controller_.reportState();
  if (!enabled_) return;
  // More connections settle more slowly: wait longer before judging the next change.
  const int32_t active = download_.activeConnections();
  // With 8 connections the limit is 6, so the seventh tick is the first that may decide. If decide
  // does not act, ticks_ keeps growing and the next tick tries again.
  if (ticks_ <= static_cast<uint64_t>(active / 4 + 4)) return;

  bool acted = false;
  const int32_t action = controller_.decide(acted);
  if (!acted) return;
  ticks_ = 0;

  if (action == kAdaptiveAdd) {
    if (active < download_.maxConnections()) {
      download_.addConnection();
      EngineLog(30, kTag, "incrementing the thread. now the active thread count is %d",
                download_.activeConnections());
    } else {
      // No connection was added, so EXCITE must not stand: the next speed change would be credited
      // to it.
      controller_.setState(kAdaptiveNop);
    }
  } else if (action == kAdaptiveRemove) {
    if (active > 1) {
      download_.removeConnection();
      EngineLog(30, kTag, "decrementing the thread count. now the active thread count is %d",
                download_.activeConnections());
    } else {
      controller_.setState(kAdaptiveNop);
    }
  }
}

}  // namespace dle
