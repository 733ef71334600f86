/*
 * Serves both clocks either from the system or from process-wide fake values, as one atomic flag
 * decides at each reading. The fakes are stored before the flag goes up, so a reader that sees the
 * flag sees them too.
 */
#include "signin/identity/KavixClock.h"

#include <atomic>
#include <chrono>

#include "signin/base/TolvTimeUtils.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {
std::atomic<bool> g_fake{false};
std::atomic<uint64_t> g_wallMillis{0};
std::atomic<int64_t> g_steadyNanos{0};
}  // namespace

uint64_t KavixClock::WallMillis() {
  return g_fake.load() ? g_wallMillis.load() : CurrentTimeMillis();
}

int64_t KavixClock::SteadyNanos() {
  if (g_fake.load()) return g_steadyNanos.load();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void KavixClock::UseFakeTime(uint64_t wallMillis, int64_t steadyNanos) {
  g_wallMillis.store(wallMillis);
  g_steadyNanos.store(steadyNanos);
  g_fake.store(true);
}

void KavixClock::AdvanceFakeTime(int64_t millis) {
  // A step of 5 adds 5 to the wall value and 5000000 to the steady one.
  g_wallMillis.fetch_add(static_cast<uint64_t>(millis));
  g_steadyNanos.fetch_add(millis * 1000000);
}

void KavixClock::UseRealTime() { g_fake.store(false); }

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
