#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "DownloadError.h"
#include "DownloadErrorStatus.h"

namespace dle {

// Decides what a download does after each failure: retry at once, retry after a back-off, pause
// and report, or stop. Counts reports per kind and validation failures per segment so that
// intermittent trouble is retried a fixed number of times. Not locked itself: the download's
// error lock guards every call.
class DownloadErrorHandler {
 public:
  // Draws the random part of a back-off wait.
  using RandomSource = std::function<uint32_t()>;

  DownloadErrorHandler();

  // The next action (an ErrorAction value); the outcome stays in the status.
  int32_t handleError(const DownloadError& report);
  void copyStatus(DownloadErrorStatus& out) const;

  // Empties the per-kind counters (every download start); per-segment counters stay.
  void clearCounters();

  // Received bytes prove the connection works again: forget the intermittent kinds' counts.
  void resetIntermittentErrors();

  // Replaces the back-off's random draws (tests pin them).
  void setRandomSource(RandomSource source);

 private:
  void retryUpToLimit(int32_t kind, uint64_t count, const char* name);
  void backOff(const DownloadError& report, uint64_t count);
  void validationFailure(const DownloadError& report);

  std::vector<int32_t> intermittentKinds_;
  DownloadErrorStatus status_;
  std::map<int32_t, uint64_t> kindCounters_;
  std::map<uint64_t, uint64_t> segmentCounters_;
  RandomSource random_;
};

}  // namespace dle
