#pragma once

// The tests' one bounded wait: polls the condition until it holds or the bound passes. Header
// only, so probes that link no test support can use it too.

#include <chrono>
#include <functional>
#include <thread>

namespace velmora_test {

inline bool WaitUntil(const std::function<bool()>& condition, int boundMs, int stepMs = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

}  // namespace velmora_test
