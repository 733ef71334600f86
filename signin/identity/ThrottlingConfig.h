#pragma once

#include <json/value.h>

#include <memory>
#include <mutex>

namespace zorvo {
namespace tolv {
namespace internal {

// The kinds of identity requests the client-side throttle counts separately.
struct ThrottleRequestType {
  enum : int { Profile = 0, AccessToken = 1, ContinueToken = 2 };
};

// Durations in seconds; a request is refused once threshold requests came in one window.
struct ThrottleSettings {
  int windowDuration = 30;
  int blockDuration = 10;
  int thresholdCount = 10;
};

// The throttle's settings per request kind; starts with the defaults for every kind.
class ThrottlingConfig {
 public:
  static ThrottlingConfig& GetInstance();

  // A copy of the settings of a kind (the default record for an unknown kind).
  ThrottleSettings GetSettings(int kind) const;
  // Replaces the three kinds' settings from a "kavixThrottlingConfig" object. A member that is
  // not a number sets all three back to the defaults.
  void DeserialiseAndReset(const Json::Value& settings);

 private:
  ThrottlingConfig();

  mutable std::mutex mutex_;
  std::shared_ptr<const ThrottleSettings> default_;
  std::shared_ptr<const ThrottleSettings> profile_;
  std::shared_ptr<const ThrottleSettings> accessToken_;
  std::shared_ptr<const ThrottleSettings> continueToken_;
};

}  // namespace internal
}  // namespace tolv
}  // namespace zorvo
