#pragma once

#include <chrono>
#include <mutex>

#include "signin/controller/TolvController.h"

namespace zorvo {
namespace tolvcontroller {

// Reads what a posted trigger left for the recurring check.
class TolvControllerTriggersPeer {
 public:
  static int32_t PendingTrigger(TolvController& c) {
    std::lock_guard<std::mutex> lock(deadlineMutex);
    return c.pendingTrigger;
  }
  static std::chrono::steady_clock::time_point Deadline(TolvController& c) {
    std::lock_guard<std::mutex> lock(deadlineMutex);
    return c.authCheckDeadline;
  }
};

}  // namespace tolvcontroller
}  // namespace zorvo
