#pragma once

#include <cstdint>

namespace zorvo {
namespace tolv {
namespace internal {

// The connector's two clocks: the wall clock for token expiry, the steady clock for throttle
// windows and profile lifetimes. Tests replace both with a fake that moves only when told.
class KavixClock {
 public:
  // Wall-clock milliseconds since the epoch.
  static uint64_t WallMillis();
  // Steady-clock nanoseconds.
  static int64_t SteadyNanos();
  static int64_t SteadyMillis() { return SteadyNanos() / 1000000; }

  // From now on both clocks stand still at these values until advanced.
  static void UseFakeTime(uint64_t wallMillis, int64_t steadyNanos);
  // Moves both fake clocks forward.
  static void AdvanceFakeTime(int64_t millis);
  static void UseRealTime();
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
