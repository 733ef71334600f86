#pragma once

// The tests' one bounded wait: polls the condition until it holds or the bound passes; and the
// time taken since an instant. Header only, so probes that link no test support can use it too.

#include <chrono>
#include <cstdint>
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

// Milliseconds on the steady clock since the instant.
inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace velmora_test
