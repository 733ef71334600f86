/*
 * Holds one set of waits for the whole process; readers get a copy, so a change reaches only later
 * reads.
 */
#include "AnalyticsTimings.h"

#include <mutex>

namespace AnalyticsFramework {
namespace {

std::mutex& TimingsLock() {
  static std::mutex lock;
  return lock;
}

// Built on first use; touched only under TimingsLock.
AnalyticsTimings& Current() {
  static AnalyticsTimings timings;
  return timings;
}

}  // namespace

AnalyticsTimings GetAnalyticsTimings() {
  std::lock_guard<std::mutex> guard(TimingsLock());
  return Current();
}

void SetAnalyticsTimings(const AnalyticsTimings& timings) {
  std::lock_guard<std::mutex> guard(TimingsLock());
  Current() = timings;
}

}  // namespace AnalyticsFramework
