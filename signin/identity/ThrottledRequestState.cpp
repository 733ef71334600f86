/*
 * Limits the requests of one key with a counter and a start time, which together give three
 * phases: counting inside the window, blocked once the threshold is reached, and a fresh window
 * afterwards. The settings are handed in on each call, so changed limits apply at once to a window
 * already running.
 */
#include "signin/identity/ThrottledRequestState.h"

#include "signin/base/LibraryLog.h"
#include "signin/identity/KavixClock.h"

namespace zorvo {
namespace tolv {
namespace internal {

namespace {
const char kTag[] = "ThrottledRequestState";
const int64_t kNanosPerSecond = 1000000000;
}  // namespace

ThrottledRequestState::ThrottledRequestState(const std::string& key, int type)
    : key_(key), type_(type), firstRequestTime_(KavixClock::SteadyNanos()) {}

bool ThrottledRequestState::ValidateNextRequest(const ThrottleSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = KavixClock::SteadyNanos();
  // With a window of 30 s, a block of 10 s and a threshold of 10, the constructor counts request
  // 1, requests 2 to 10 pass, and the 11th is refused until 40 s after the first.
  const int64_t windowEnd = firstRequestTime_ + settings.windowDuration * kNanosPerSecond;
  if (count_ >= settings.thresholdCount) {
    const int64_t blockEnd = windowEnd + settings.blockDuration * kNanosPerSecond;
    if (now < blockEnd) {
      LibraryLog(kTag, 30, "",
                 "%s: Throttle Request: %s Type: %d will blocked till: %ld. Current time: %ld",
                 "ValidateNextRequest", key_.c_str(), type_, static_cast<long>(blockEnd),
                 static_cast<long>(now));
      return false;
    }
    // The request that ends the block is itself let through, so the new window starts at 1, not 0.
    count_ = 1;
    firstRequestTime_ = now;
    LibraryLog(kTag, 30, "",
               "%s: Throttle Request: %s Type: %d blocked status removed. First & Current time: "
               "%ld",
               "ValidateNextRequest", key_.c_str(), type_, static_cast<long>(now));
    return true;
  }
  if (now < windowEnd) {
    ++count_;
    LibraryLog(kTag, 30, "",
               "%s: Throttle Request: %s Type: %d Req_count: %d and Max_Thershold: %d. Current "
               "time: %ld",
               "ValidateNextRequest", key_.c_str(), type_, count_, settings.thresholdCount,
               static_cast<long>(now));
    return true;
  }
  count_ = 1;
  firstRequestTime_ = now;
  LibraryLog(kTag, 30, "",
             "%s: Throttle Request: %s Type: %d reset current state. First & Current time: %ld",
             "ValidateNextRequest", key_.c_str(), type_, static_cast<long>(now));
  return true;
}

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
