#pragma once

#include <cstdint>

namespace AnalyticsFramework {

// The waits of the library. The defaults are the production ones; tests shorten them.
struct AnalyticsTimings {
  int32_t requestTimeoutSeconds = 30;  // one upload
  int32_t resendPauseMs = 1000;        // before the second attempt of an upload
  int32_t stopDrainMs = 20000;         // stop: how long queued events may still go out
};

AnalyticsTimings GetAnalyticsTimings();
void SetAnalyticsTimings(const AnalyticsTimings& timings);

}  // namespace AnalyticsFramework
